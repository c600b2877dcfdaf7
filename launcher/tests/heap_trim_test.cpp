#include "launcher/heap_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tests/support/process_output.h"

namespace corvent::app {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Lines and requests come and go while a few stay: the freed pages lie between kept blocks,
// where the allocator's own trim at the top of the heap never reaches them.
TEST(HeapTrimTest, GivesBackPagesFreedBetweenKeptBlocks) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 64 * 1024;  // 64 MiB
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& block : blocks) {
    block.reset(new char[kBlock]);
    std::memset(block.get(), 0x5a, kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 32 != 31) blocks[i].reset();
  }
  EXPECT_FALSE(TrimFreeHeap(std::numeric_limits<std::size_t>::max()))
      << "less free than asked for: no trim";
  const std::size_t before = testing::ResidentKiB();
  EXPECT_TRUE(TrimFreeHeap(HeapTrim::kMinFreeBytes));
  const std::size_t after = testing::ResidentKiB();
  EXPECT_LT(after + 40 * 1024, before) << "resident KiB before " << before << ", after " << after;
  for (std::size_t i = 31; i < kBlocks; i += 32) {
    EXPECT_EQ(blocks[i][0], 0x5a);
    EXPECT_EQ(blocks[i][kBlock - 1], 0x5a);
  }
}

}  // namespace
}  // namespace corvent::app
