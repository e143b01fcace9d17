// What the logger keeps after long lines have passed through its queue: the queue's slots and
// the writer's buffer are reused from line to line, and a slot that once held a line of several
// MiB (a push request is logged whole) must not keep that much memory for the rest of the run.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes have it; GCC does not install the header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "lib/logs/logs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes the process's allocator has handed out and not taken back.
size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(LogsMemoryTest, LongLinesAreNotKeptAfterTheyAreWritten) {
  std::string pattern = (fs::path(testing::TempDir()) / "logs_memory.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    logs::Logger logger;
    logger.Init(dir.string(), "mem", logs::kInfo, true);
    logger.Write(logs::kInfo, std::source_location::current(), "warm up");
    ASSERT_TRUE(logger.Flush(10s));
    const size_t before = allocatedBytes();

    // Enough long lines to pass through every slot of the queue, a few at a time.
    const std::string longLine(2 << 20, 'x');
    for (int i = 0; i < 300; ++i) {
      logger.Write(logs::kInfo, std::source_location::current(), longLine);
      if (i % 8 == 7) {
        ASSERT_TRUE(logger.Flush(10s));
      }
    }
    for (size_t i = 0; i < 4 * logs::kQueueCapacity; ++i) {
      logger.Write(logs::kInfo, std::source_location::current(), "short");
    }
    ASSERT_TRUE(logger.Flush(10s));
    const size_t after = allocatedBytes();
    EXPECT_LT(after, before + (16u << 20))
        << "still held after the long lines were written: " << (after - before) << " bytes";
  }
  fs::remove_all(dir);
}

}  // namespace
