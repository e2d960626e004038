// Partitioning rows into temporary files, one file and one writer a part.
#include "spill/partition.h"

#include "base/hash.h"

namespace natjoin {

std::vector<Part> partition(const Source& source, const std::vector<std::size_t>& cols, std::uint64_t seed,
                            std::size_t parts, PartBuffers buffers, const TempDirectory& directory, Meter* meter) {
  std::vector<Part> result(parts);
  std::vector<RecordWriter> writers;
  writers.reserve(parts);
  for (Part& part : result) {
    part.file = std::make_unique<TempFile>(directory, buffers.write);
    writers.emplace_back(*part.file);
  }
  // A part gets its rows in source order with their original places, so ranks never decrease
  // within its segment, as put() requires.
  eachrow(source, buffers.read, [&](std::uint64_t place, std::string_view cells) {
    std::uint64_t h = seed;
    if (cols.empty()) {
      h = hashvalue(cells, h);
    } else {
      // Each hash seeds the next, so operands meet in the same part only if their `cols` list the
      // matching columns in the same order.
      for (const std::size_t c : cols) h = hashvalue(valueat(cells, c), h);
    }
    // partof() scales the hash to below `parts`: 2^63 with 8 parts gives part 4.
    writers[partof(h, parts)].put(place, 0, cells);
    if (meter && (place & 4095) == 0) meter->add(4096);
  });
  for (std::size_t p = 0; p < parts; ++p) {
    result[p].source.segments.push_back(writers[p].finish());
    result[p].source.width = source.width;
    result[p].file->release();
  }
  return result;
}

}  // namespace natjoin
