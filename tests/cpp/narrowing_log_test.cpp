// NarrowingLog: the text it writes to standard error, across chunk boundaries.
#include "index/core/narrowing_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace kavrel {
namespace {

// What `log.write()` puts on file descriptor 2.
std::string written_by(const NarrowingLog& log) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  log.write();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(file);
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

std::string lines_for(const void* nested, const Bitmap& parents) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(nested));
  std::string out;
  parents.for_each([&](uint32_t p) {
    out += std::string(prefix) + " Keeping children of parent id " + std::to_string(p) + "\n";
  });
  return out;
}

TEST(NarrowingLog, EmptyLogWritesNothing) {
  NarrowingLog log;
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(written_by(log), "");
}

TEST(NarrowingLog, WritesEveryLineInRecordOrderAcrossChunks) {
  // Two levels: the outer engine's parents, listed for two value indexes, and a
  // nested engine's children in between; far more text than one chunk.
  Bitmap outer;
  for (uint32_t id = 1; id < 40'000; id += 3) outer.add(id);
  outer.add(4'000'000'000u);
  Bitmap inner;
  inner.add(7);
  int a = 0, b = 0, c = 0;
  NarrowingLog log;
  size_t top = log.begin_level(outer);
  log.add(&a, top);
  size_t nested = log.begin_level(inner);
  log.add(&b, nested);
  log.add(&c, top);
  EXPECT_FALSE(log.empty());

  std::string expected = lines_for(&a, outer) + lines_for(&b, inner) + lines_for(&c, outer);
  ASSERT_GT(expected.size(), 4 * NarrowingLog::kChunkBytes);
  EXPECT_EQ(written_by(log), expected);
}

TEST(NarrowingLog, LevelsAreCopiesOfTheParentSets) {
  Bitmap parents;
  parents.add(3);
  int a = 0;
  NarrowingLog log;
  log.add(&a, log.begin_level(parents));
  parents.add(4);  // later changes of the caller's set do not show
  Bitmap only_three;
  only_three.add(3);
  EXPECT_EQ(written_by(log), lines_for(&a, only_three));
}

TEST(NarrowingLog, SwitchIsProcessWide) {
  EXPECT_TRUE(narrowing_log_enabled());
  set_narrowing_log_enabled(false);
  EXPECT_FALSE(narrowing_log_enabled());
  set_narrowing_log_enabled(true);
  EXPECT_TRUE(narrowing_log_enabled());
}

}  // namespace
}  // namespace kavrel
