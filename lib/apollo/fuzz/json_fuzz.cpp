// The JSON reader of the configuration client (its answers, its backup file) and of the pack
// file's JSON form, which keeps the same limits: against nlohmann's own parser without a
// callback. Whatever that parser reads within 64 levels and a million values must come back
// as the same tree; everything else is refused, with an error made of the reader's own words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/apollo/parse.h"

namespace {

struct Shape {
  int depth = 0;
  size_t values = 0;
};

void measure(const nlohmann::json& v, int level, Shape& shape) {
  ++shape.values;
  if (!v.is_structured()) return;
  if (level + 1 > shape.depth) shape.depth = level + 1;
  for (const auto& item : v) measure(item, level + 1, shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = apollo::parseJSON(text);
  auto want = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  bool fits = false;
  if (!want.is_discarded()) {
    Shape shape;
    measure(want, 0, shape);
    fits = shape.depth <= apollo::kMaxJSONDepth && shape.values <= apollo::kMaxJSONNodes;
  }
  if (got.ok() != fits) std::abort();
  if (got.ok()) {
    if (*got != want) std::abort();
    return 0;
  }
  // The error never carries the text read: printable ASCII of a bounded length.
  const std::string& err = got.error().text();
  if (err.size() > 256) std::abort();
  for (char c : err) {
    if (c < 0x20 || c > 0x7e) std::abort();
  }
  return 0;
}
