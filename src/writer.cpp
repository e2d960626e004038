#include "writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "flat.h"

namespace natjoin {

namespace {

// Inserts one blank before the first occurrence of keyword, if any.
void spacebefore(std::string& text, std::string_view keyword) {
  const std::size_t at = text.find(keyword);
  if (at != std::string::npos) text.insert(at, 1, ' ');
}

}  // namespace

bool Echo::feed(std::string_view bytes) {
  if (bytes.empty()) {  // the end: a line left open gets its line end
    if (held) out->put('\r');
    if (line == 1) {
      out->put(query);
      out->put("\n\n");
    } else if (held || last != '\n') {
      out->put('\n');
    }
    held = false;
    return !out->failed;
  }
  while (line < 3) {
    const std::size_t feed = bytes.find('\n');
    if (line == 1) query.append(bytes.substr(0, feed));
    if (feed == std::string_view::npos) return !out->failed;
    if (line == 1) {
      if (!query.empty() && query.back() == '\r') query.pop_back();
      out->put(query);
      out->put("\n\n");
    }
    ++line;
    bytes.remove_prefix(feed + 1);
    if (bytes.empty()) return !out->failed;
  }
  // Every byte goes out but a carriage return right before a line feed.
  if (held && bytes.front() != '\n') out->put('\r');
  held = false;
  std::size_t from = 0;
  for (std::size_t at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1)) {
    if (at + 1 == bytes.size()) {
      held = true;
    } else if (bytes[at + 1] != '\n') {
      continue;
    }
    out->put(bytes.substr(from, at - from));
    from = at + 1;
  }
  out->put(bytes.substr(from));
  last = bytes.back();
  return !out->failed;
}

std::string displaytext(std::string_view declaration) {
  const std::size_t first = declaration.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::string_view trimmed = declaration.substr(first, declaration.find_last_not_of(' ') - first + 1);
  std::string text;
  const std::size_t blank = trimmed.find(' ');
  if (blank == std::string_view::npos) {
    text = trimmed;
    spacebefore(text, "int");
    spacebefore(text, "char");
    return text;
  }
  text = trimmed.substr(0, blank);
  text += ' ';
  for (const char c : trimmed.substr(blank))
    if (c != ' ') text += c;
  return text;
}

namespace {

// Formatted rows held in memory until they can be written in order.
struct Text {
  Flat<char> bytes;
  bool failed = false;  // never set: memory is not a file
  void put(std::string_view data) { copyshort(bytes.extend(data.size()), data.data(), data.size()); }
  void put(char c) { bytes.push_back(c); }
  void unput() { bytes.truncate(bytes.size() - 1); }
};

// How the result's rows are written: as runs of consecutive values of one
// operand, each run copied whole with the commas the pool keeps between its
// values.
struct Layout {
  struct Run {
    const Rows* rows;
    std::size_t slot;
    std::size_t col;
    std::size_t count;
  };

  Layout(const Store& store, const Relation& result) : result(result), width(result.width()) {
    for (const Column& c : result.cols) {
      if (!runs.empty() && runs.back().slot == c.slot && runs.back().col + runs.back().count == c.col)
        ++runs.back().count;
      else
        runs.push_back({&store.tables[result.operands[c.slot]].rows, c.slot, c.col, 1});
    }
  }

  // Writes rows [first, last) to `sink`, an OutFile or a Text, stopping
  // early once it has failed. Rows of a join result sit anywhere in their
  // tables: a row's value offsets are requested well before it is written,
  // and its bytes a little later, so that the loop does not wait on memory
  // for each row.
  template <class Sink>
  void put(Sink& sink, std::size_t first, std::size_t last) const {
    constexpr std::size_t lookahead = 16;
    const auto firstcell = [&](std::size_t r, const Run& run) { return result.rowids[r * width + run.slot] * run.rows->width + run.col; };
    for (std::size_t r = first; r < last && !sink.failed; ++r) {
      if (r + lookahead < last)
        for (const Run& run : runs) __builtin_prefetch(run.rows->ends.data() + firstcell(r + lookahead, run));
      if (r + lookahead / 2 < last)
        for (const Run& run : runs) {
          const std::size_t cell = firstcell(r + lookahead / 2, run);
          const auto from = reinterpret_cast<std::uintptr_t>(run.rows->pool.data() + run.rows->end(cell));
          const auto to = reinterpret_cast<std::uintptr_t>(run.rows->pool.data() + run.rows->end(cell + run.count));
          for (std::uintptr_t line = from & ~std::uintptr_t{63}; line < to; line += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(line));
        }
      const std::uint32_t* tuple = result.rowids.data() + r * width;
      for (const Run& run : runs) sink.put(run.rows->cells(tuple[run.slot], run.col, run.count));
      sink.unput();  // the comma after the last value
      sink.put('\n');
    }
  }

  const Relation& result;
  std::size_t width;  // of the result's row tuples
  std::vector<Run> runs;
};

// Rows are written in blocks, in order, and formatted by two threads, each
// taking the next block no one has taken: this thread writes each block in
// its turn, formatting it straight into `out` when no one has taken it yet,
// and otherwise into a Text of its own while it waits for the helper's. The
// formatting, not the system's copying, is most of the work.
class Handoff {
 public:
  Handoff(const Layout& layout, std::size_t count, std::size_t block)
      : layout(layout), count(count), block(block), blocks((count + block - 1) / block) {}

  // The helper thread: formats blocks into free Texts until every block is
  // taken; on failure (no memory) records it and stops.
  void help() {
    try {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return stopping || taken == blocks || freeheld() != nullptr; });
        if (stopping || taken == blocks) return;
        format(lock, *freeheld());
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex);
        failure = std::current_exception();
      }
      changed.notify_all();
    }
  }

  // Writes every block in order; rethrows the helper's failure.
  void write(OutFile& out) {
    std::unique_lock lock(mutex);
    for (std::size_t b = 0; b < blocks && !out.failed;) {
      if (failure) std::rethrow_exception(failure);
      Held* const held = heldblock(b);
      if (held != nullptr && held->ready) {
        lock.unlock();
        out.put(std::string_view(held->text.bytes.data(), held->text.bytes.size()));
        lock.lock();
        held->block = none;
        held->ready = false;
        changed.notify_all();
        ++b;
      } else if (taken == b) {
        ++taken;
        lock.unlock();
        layout.put(out, b * block, std::min(count, (b + 1) * block));
        lock.lock();
        ++b;
      } else if (taken < blocks && freeheld() != nullptr) {
        format(lock, *freeheld());
      } else {
        changed.wait(lock);
      }
    }
  }

  // Ends help() early.
  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }

 private:
  static constexpr std::size_t none = SIZE_MAX;
  struct Held {
    Text text;                 // the rows of `block`, once ready
    std::size_t block = none;  // the block taken into it, or none when free
    bool ready = false;        // text holds all of the block
  };

  Held* freeheld() { return heldblock(none); }
  Held* heldblock(std::size_t b) {
    for (Held& held : holds)
      if (held.block == b) return &held;
    return nullptr;
  }
  // Takes the next block into `held` and formats it there, unlocked.
  void format(std::unique_lock<std::mutex>& lock, Held& held) {
    const std::size_t b = taken++;
    held.block = b;
    lock.unlock();
    held.text.bytes.clear();
    layout.put(held.text, b * block, std::min(count, (b + 1) * block));
    lock.lock();
    held.ready = true;
    changed.notify_all();
  }

  const Layout& layout;
  const std::size_t count;   // rows
  const std::size_t block;   // rows per block
  const std::size_t blocks;  // blocks, the last possibly short
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t taken = 0;       // blocks taken by either thread; blocks are taken in order
  Held holds[4];               // blocks taken and not yet written, but the one formatted into `out`
  std::exception_ptr failure;  // the helper failed
  bool stopping = false;       // the helper is to end
};

}  // namespace

void writeresult(OutFile& out, const Store& store, const Relation& result, std::size_t parallelfrom) {
  out.put("\nresult(");
  for (std::size_t a = 0; a < result.cols.size(); ++a) {
    if (a > 0) out.put(", ");
    out.put(displaytext(result.attribute(store, a).declaration));
  }
  out.put(")\n");
  const Layout layout(store, result);
  const std::size_t count = result.count();
  std::optional<std::future<void>> helper;
  // Blocks of rows that fill about a quarter of the output buffer, and at
  // least two blocks.
  const std::size_t block = std::clamp<std::size_t>(count / 2, 1, 8192);
  Handoff handoff(layout, count, block);
  if (count >= parallelfrom && count > block) {
    try {
      helper = std::async(std::launch::async, [&handoff] { handoff.help(); });
    } catch (const std::system_error&) {  // no thread to be had: every block here
    }
  }
  if (!helper) {
    layout.put(out, 0, count);
  } else {
    try {
      handoff.write(out);
    } catch (...) {
      handoff.stop();
      helper->get();
      throw;
    }
    handoff.stop();
    helper->get();
  }
  out.put('\n');
}

}  // namespace natjoin
