#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace natjoin {
namespace {

TEST(SameText, EveryLengthAndEveryPosition) {
  // Texts of 0 to 40 bytes against copies differing in one byte at each
  // position, and against texts one byte shorter.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    EXPECT_TRUE(sametext(a, std::string(a))) << n;
    if (n > 0) {
      EXPECT_FALSE(sametext(a, a.substr(0, n - 1))) << n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '\0';
      EXPECT_FALSE(sametext(a, b)) << n << " at " << i;
    }
  }
}

}  // namespace
}  // namespace natjoin
