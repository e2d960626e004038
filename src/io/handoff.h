// The hand-off between the readers of one input: where each reader's lines
// start and end, so that every line is read by exactly one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "io/linereader.h"

namespace natjoin {

// Where the readers of one input meet. Reader 0 reads from the third line
// on; each other reader may claim the lines from a header line on, which the
// reader before it then leaves to it. A header line starts a table whatever
// came before it, so the lines from it on make the same tables wherever they
// are read.
//
// The hand-off invariant: a reader claims a start only beyond the frontier
// (the end of the bytes read so far) of the reader whose lines the start
// lies among, while that reader has not ended; and a reader learns of the
// claims among its lines each time its frontier moves, before it reads a line
// that starts beyond its old frontier. So every line is read by exactly one
// reader: the one with the last start before it, up to the next start.
//
// Every method may be called from the readers' threads at once.
class Handoff {
 public:
  static constexpr std::uint64_t none = UINT64_MAX;

  // `readers` readers, of which reader 0 has read the bytes before `frontier`.
  Handoff(std::size_t readers, std::uint64_t frontier);

  // Reader r (r > 0, not yet started) claims the lines from `start` on;
  // returns false, claiming nothing, when another reader starts there, or the
  // reader whose lines those are has read up to `start` or has ended.
  bool claim(std::size_t r, std::uint64_t start);
  // Reader r has read the bytes before `frontier`; returns where its lines
  // end: the first start claimed after its own, or `none`.
  std::uint64_t reach(std::size_t r, std::uint64_t frontier);
  // Reader r reads no further, so no claim among its lines is taken any
  // more; returns where its lines end, as reach() does.
  std::uint64_t end(std::size_t r);
  // Where reader r's lines start: 0 for reader 0, `none` for a reader that
  // has claimed nothing.
  std::uint64_t start(std::size_t r) const;
  std::size_t readers() const { return readers_.size(); }

 private:
  struct Reader {
    std::uint64_t start = none;  // where its lines start
    std::uint64_t frontier = 0;  // where the bytes it has read end
    bool ended = false;          // it reads no further
  };
  std::uint64_t stopof(std::size_t r) const;

  mutable std::mutex mutex_;
  std::vector<Reader> readers_;
};

// Where reader r (0 < r < readers) of a file of `size` bytes looks for the
// header line its lines start from: the one nearest `target`, the start of
// its share, among those from `from` (a little before it) to `to` (the end
// of its share), so that a table starting anywhere in its share is found.
struct Share {
  std::uint64_t from;
  std::uint64_t target;
  std::uint64_t to;
};
Share shareof(std::uint64_t size, std::size_t readers, std::size_t r);

// Claims for reader r, through `handoff`, the header line nearest `target`
// among those that start before `to` from the line after the one `scan` is
// positioned in; when the reader before it has passed that line, each later
// one in turn. Returns the line's start, or nothing.
std::optional<std::uint64_t> claimnear(LineReader& scan, Handoff& handoff, std::size_t r, std::uint64_t target,
                                       std::uint64_t to);

// Reads reader r's lines with `in`, which stands at the first of them, up to
// the start of the next reader's lines, calling line(text) for each; tells
// `handoff` where its bytes end each time that moves, and learns there where
// its lines end; ends reader r once it reads no further. Returns the number
// of lines read.
template <class Line>
std::uint64_t readshare(LineReader& in, Handoff& handoff, std::size_t r, const Line& line) {
  std::string_view text;
  std::uint64_t told = in.frontier();
  std::uint64_t stop = handoff.reach(r, told);
  std::uint64_t count = 0;
  for (; in.offset() < stop && in.next(text); ++count) {
    line(text);
    if (in.frontier() != told) stop = handoff.reach(r, told = in.frontier());
  }
  handoff.end(r);
  return count;
}

}  // namespace natjoin
