// Tests of the splitters: every one the processor runs gives the byte-by-byte
// splitter's rows, and none uses an instruction whose cost differs by an
// order of magnitude between processors.
#include "io/split.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(AppendRow, EverySplitterGivesTheBytewiseRows) {
  // Lines of separators and short values at every length around the 64-byte
  // blocks, added to one block of rows as the reader does, by every splitter
  // this processor runs and byte by byte.
  for (const Splitter splitter : {Splitter::best, Splitter::avx2}) {
    if (!runs(splitter)) continue;
    std::mt19937 random(7);
    const std::string_view alphabet(" , ,,  ab\tx\0", 13);
    for (std::size_t width = 1; width <= 40; width += width < 8 ? 1 : 16) {
      Rows vector;
      Rows bytewise;
      vector.clear(width);
      bytewise.clear(width);
      for (int round = 0; round < 2000; ++round) {
        std::string line(random() % 300, ' ');
        for (char& c : line) c = alphabet[random() % alphabet.size()];
        SCOPED_TRACE(::testing::Message()
                     << "splitter " << static_cast<int>(splitter) << ", width " << width << ", line \"" << line << '"');
        ASSERT_EQ(appendrow(line, vector, splitter), appendrow(line, bytewise, Splitter::bytewise));
        ASSERT_EQ(vector.count(), bytewise.count());
        ASSERT_EQ(vector.cells(vector.count() - 1, 0, width), bytewise.cells(bytewise.count() - 1, 0, width));
      }
      EXPECT_EQ(testing::rowsof(vector), testing::rowsof(bytewise));
    }
  }
  if (!runs(Splitter::avx2)) GTEST_SKIP() << "this processor has no AVX2: only the splitter it chooses was compared";
}

TEST(AppendRow, NoSourceUsesPdepOrPext) {
  // On AMD processors before Zen 3 both are microcoded, a loop per bit of
  // their mask: a splitter that packed bytes with them ran four times slower
  // than the bytewise one there, while it ran faster elsewhere.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(NATJOIN_SOURCE_DIR "/src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    for (const char* instruction : {"_pdep_u", "_pext_u", "pdep ", "pext "})
      EXPECT_EQ(text.str().find(instruction), std::string::npos) << entry.path() << " uses " << instruction;
  }
}

}  // namespace
}  // namespace natjoin
