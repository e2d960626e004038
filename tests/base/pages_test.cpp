// Tests of the large blocks: their sizes, their growth across the 2 MB line,
// and the 2 MB pages the system gives them.
#include "base/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/flat.h"

namespace natjoin {
namespace {

using pages::hugepage;

TEST(Pages, BlockSizes) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1},
      {4096, 4096},
      {hugepage - 1, hugepage - 1},
      {hugepage, hugepage},
      {hugepage + 1, 2 * hugepage},
      {5 * hugepage - 7, 5 * hugepage},
  };
  for (const auto& [asked, size] : cases) EXPECT_EQ(pages::blocksize(asked), size) << asked;
}

// Fills `n` bytes at `block` with a pattern that tells every position apart.
void fill(void* block, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
}

// The first position where `n` bytes at `block` differ from the pattern, or n.
std::size_t firstwrong(const void* block, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != static_cast<unsigned char>(i * 7 + i / 251)) return i;
  return n;
}

TEST(Pages, ResizingKeepsTheBytesAskedFor) {
  // Up from a small block past 2 MB; on by steps that stay within the
  // address space a block keeps and steps that move it (a block grown in
  // place several times moves whole); down and up again within it; and back
  // down under 2 MB: every step keeps what the last one held.
  const std::size_t steps[] = {
      100,          hugepage - 1,  hugepage,      3 * hugepage + 5, 5 * hugepage,  6 * hugepage, 7 * hugepage,
      9 * hugepage, 64 * hugepage, 16 * hugepage, 24 * hugepage,    40 * hugepage, hugepage / 2, 10};
  std::size_t size = pages::blocksize(1000);
  void* block = pages::allocate(1000);
  std::size_t held = 1000;
  fill(block, held);
  for (const std::size_t next : steps) {
    SCOPED_TRACE(next);
    const std::size_t keep = std::min(held, next);
    block = pages::resize(block, size, keep, next);
    size = pages::blocksize(next);
    ASSERT_EQ(firstwrong(block, keep), keep);
    if (size >= hugepage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % hugepage, 0u);
    }
    fill(block, size);
    held = size;
  }
  pages::release(block, size);
}

TEST(Pages, FlatGrowsAcrossTheLineAndCopies) {
  Flat<std::uint32_t> values;
  for (std::uint32_t i = 0; i < 3'000'000; ++i) values.push_back(i * 3);
  const Flat<std::uint32_t> copy = values;
  for (std::uint32_t i = 0; i < 3'000'000; i += 997) {
    ASSERT_EQ(values[i], i * 3);
    ASSERT_EQ(copy[i], i * 3);
  }
  EXPECT_EQ(copy.size(), values.size());
}

// The kernel's setting for transparent huge pages: "always", "madvise" or "never".
std::string hugepagemode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(in, line);
  const std::size_t open = line.find('[');
  const std::size_t close = line.find(']');
  return open == std::string::npos || close == std::string::npos ? "never" : line.substr(open + 1, close - open - 1);
}

// Kilobytes of 2 MB pages backing the mapping that holds `address`.
std::size_t hugekilobytes(const void* address) {
  std::ifstream in("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      return std::stoul(line.substr(14));
    }
  }
  return 0;
}

TEST(Pages, LargeBlocksLieOnHugePages) {
  if (hugepagemode() == "never") GTEST_SKIP() << "transparent huge pages are switched off on this machine";
  // A block that grew, and so may have moved, is still on 2 MB pages.
  const std::size_t size = 8 * hugepage;
  void* block = pages::resize(pages::allocate(hugepage), hugepage, 0, size);
  fill(block, size);
  EXPECT_GE(hugekilobytes(block), 2048u);
  pages::release(block, size);
}

}  // namespace
}  // namespace natjoin
