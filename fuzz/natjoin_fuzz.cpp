// libFuzzer target: the input bytes become an input file, and the whole run
// (reading, query, every join step, the result file) goes over it.
//
// Inputs whose join could legitimately take long are skipped: the product of
// the named tables' row counts, times their attributes, bounds the work of
// every step.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "driver.h"
#include "io.h"
#include "join.h"
#include "reader.h"

namespace {

constexpr double maxwork = 1e6;

// The product of (rows + 1) over the join order times the attributes of its
// tables, computed with the reader.
double joinwork(std::string_view text) {
  natjoin::Store store;
  natjoin::ReaderState state;
  std::string_view query;
  std::size_t lineno = 0;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (++lineno == 1)
      query = line;
    else if (lineno > 2)
      natjoin::processline(line, state, store);
  }
  natjoin::processline("\n", state, store);
  natjoin::Join join;
  natjoin::parsequery(query, store, join);
  double work = 1;
  double attributes = 1;
  for (const std::int64_t t : join.joinorder) {
    const natjoin::Table& table = store.tables[static_cast<std::size_t>(t)];
    work *= static_cast<double>(table.lastrows + 2);
    attributes += static_cast<double>(table.attrs.size());
    if (work * attributes > maxwork) break;
  }
  return work * attributes;
}

std::string workdir() {
  char pattern[] = "/tmp/natjoin-fuzz-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = workdir();
  static const std::string input = dir + "/input.txt";
  static const std::string output = dir + "/output.txt";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > (1 << 16) || joinwork(text) > maxwork) return -1;
  // Read by one reader, then by two where the input allows: the outputs and
  // statuses must agree.
  const auto runwith = [&](std::uint64_t splitfrom, std::string* written) {
    std::ofstream(input, std::ios::binary | std::ios::trunc) << text;
    const char* argv[] = {"natjoin", input.c_str(), output.c_str()};
    const int status = natjoin::run(3, argv, natjoin::systemio(), splitfrom);
    std::ifstream in(output, std::ios::binary);
    written->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
  };
  std::string one;
  std::string two;
  if (runwith(UINT64_MAX, &one) != runwith(1, &two) || one != two) abort();
  return 0;
}
