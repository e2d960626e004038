// libFuzzer target: the input bytes become an input file, and the whole run
// (reading, query, every join step, the result file) goes over it, once on
// one thread and once on three, with buffers of a few bytes so that small
// inputs take every path: several readers, a writing thread, join steps on
// threads; and once more with almost no memory, so that the tables and every
// step go to temporary files. The three runs must agree.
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

#include "io/linereader.h"
#include "io/query.h"
#include "io/reader.h"
#include "io/sysio.h"
#include "program/driver.h"

namespace {

constexpr double maxwork = 1e6;

// The product of (rows + 1) over the join order times the attributes of its
// tables, computed with the reader.
double joinwork(std::string_view text) {
  natjoin::Store store;
  natjoin::ReaderState state;
  natjoin::StoreSink sink(store);
  std::string_view query;
  std::size_t lineno = 0;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos) line = natjoin::withoutreturn(line);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (++lineno == 1)
      query = line;
    else if (lineno > 2)
      natjoin::processline(line, state, sink);
  }
  natjoin::processline("\n", state, sink);
  double work = 1;
  double attributes = 1;
  for (const std::int64_t t : natjoin::parsequery(query, store)) {
    const natjoin::Table& table = store.table(t);
    work *= static_cast<double>(table.rows.count() + 1);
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
  // One thread with the last step's rows in one batch, against three with
  // batches of two left rows, and against two with a few bytes of memory.
  const auto runwith = [&](std::size_t threads, std::size_t batchrows, std::string* written, std::uint64_t memory = 0) {
    std::ofstream(input, std::ios::binary | std::ios::trunc) << text;
    const char* argv[] = {"natjoin", input.c_str(), output.c_str()};
    natjoin::Tuning tuning;
    tuning.threads = threads;
    tuning.readbuffer = 64;
    tuning.writebuffer = 64;
    tuning.splitfrom = 1;
    tuning.parallelfrom = 0;
    tuning.batchrows = batchrows;
    tuning.memory = memory;
    const int status = natjoin::run(3, argv, natjoin::systemio(), tuning);
    std::ifstream in(output, std::ios::binary);
    written->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
  };
  std::string one;
  std::string two;
  std::string spilled;
  const int status = runwith(1, natjoin::Tuning{}.batchrows, &one);
  if (runwith(3, 2, &two) != status || one != two) abort();
  if (runwith(2, 3, &spilled, 1 + size % 2000) != status || spilled != one) abort();
  return 0;
}
