// Times natjoin's value hash against XXH3 (Debian's libxxhash-dev) on the
// texts the join hashes: the key values of the two-table join (W1), the
// shipped example's (W6), and whole rows as a step that spills partitions
// them. Not part of the tool: built by hand,
//   g++ -O3 -std=c++20 -Isrc bench/hashes.cpp -o /tmp/hashes && /tmp/hashes WORK
// where WORK holds join2/ and tiny/ as generate.py writes them. Prints the
// nanoseconds per text of each, the median of 9 rounds taken in turn.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"

namespace {

// The lines of a workload's table blocks: each as the values of its row
// joined by commas (a whole row), and its first value (a key).
void texts(const std::string& path, std::vector<std::string>& keys, std::vector<std::string>& rows) {
  std::ifstream in(path);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2 || line.empty() || line.back() == ')') continue;
    std::string row;
    for (char c : line)
      if (c != ' ') row += c;
    row += ',';
    keys.push_back(row.substr(0, row.find(',')));
    rows.push_back(row);
  }
}

template <class Hash>
double timed(const std::vector<std::string>& texts, Hash hash) {
  std::vector<double> rounds;
  std::uint64_t sink = 0;
  for (int r = 0; r < 9; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& t : texts) sink += hash(t);
    rounds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(texts.size()));
  }
  std::sort(rounds.begin(), rounds.end());
  if (sink == 42) std::puts("");
  return rounds[4];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/natjoin-bench";
  for (const char* workload : {"join2", "tiny"}) {
    std::vector<std::string> keys;
    std::vector<std::string> rows;
    texts(work + "/" + workload + "/input.txt", keys, rows);
    for (const auto& [what, set] : {std::pair{"keys", &keys}, std::pair{"rows", &rows}}) {
      const double ours = timed(*set, [](const std::string& t) { return natjoin::hashvalue(t, natjoin::hashseed); });
      const double xxh3 = timed(*set, [](const std::string& t) { return XXH3_64bits_withSeed(t.data(), t.size(), 1); });
      std::printf("%s %s (%zu): natjoin %.2f ns, XXH3 %.2f ns, XXH3/natjoin %.3f\n", workload, what, set->size(), ours,
                  xxh3, xxh3 / ours);
    }
  }
}
