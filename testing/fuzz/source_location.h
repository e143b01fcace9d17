// Forced into every file of the libFuzzer build and of scripts/thread-safety (clang-14 with
// GCC 12's libstdc++), whose <source_location> is empty: libstdc++ needs
// __builtin_source_location, which clang has only from version 15 on. The logger takes its
// callers' places from std::source_location, so those clang passes get a stand-in built on the
// builtins clang-14 has. The GCC builds never see it.
#pragma once

#if __cplusplus >= 202002L
#include <source_location>
#endif

#if __cplusplus >= 202002L && defined(__clang__) && !__has_builtin(__builtin_source_location) && \
    !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std
#endif
