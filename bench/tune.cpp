// Measures the tuning defaults: the join's and the readers' thresholds for
// threads, and the I/O buffers' size, each against the other choice on
// inputs around it, in this process, runs alternating; and the splitters of
// data lines against each other on this processor.
//
//   cmake --build --preset release --target natjoin_tune
//   build/release/bench/natjoin_tune parallel|split|buffer|splitter
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/store.h"
#include "io/split.h"
#include "program/driver.h"

using namespace natjoin;

// A two-table join input of n rows each, random keys.
static std::string make(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string t = "q(R,S)\n\nR(a int, b char)\n";
  for (std::size_t i = 0; i < n; ++i) t += std::to_string(r() % n) + ", r" + std::to_string(r() % 1000000) + "\n";
  t += "\nS(a int, c char)\n";
  for (std::size_t i = 0; i < n; ++i) t += std::to_string(r() % n) + ", s" + std::to_string(r() % 1000000) + "\n";
  return t;
}
// The median wall time in ms of `runs` runs on `text`.
static double timeit(const std::string& text, const Tuning& tuning, int runs) {
  std::vector<double> ms;
  for (int k = 0; k < runs; ++k) {
    std::ofstream("/tmp/tune/in.txt", std::ios::binary | std::ios::trunc) << text;
    std::remove("/tmp/tune/out.txt");
    const char* argv[] = {"natjoin", "/tmp/tune/in.txt", "/tmp/tune/out.txt"};
    auto t0 = std::chrono::steady_clock::now();
    if (run(3, argv, systemio(), tuning) != 0) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}
// `b` against `a` on `text`, in `rounds` rounds of alternating runs: their
// mean times and the median of each round's ratio b / a.
struct Against {
  double a;
  double b;
  double ratio;
};
static Against against(const std::string& text, const Tuning& a, const Tuning& b, int rounds) {
  double sa = 0, sb = 0;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double x = timeit(text, a, 3), y = timeit(text, b, 3);
    ratios.push_back(y / x);
    sa += x;
    sb += y;
  }
  std::sort(ratios.begin(), ratios.end());
  return {sa / rounds, sb / rounds, ratios[ratios.size() / 2]};
}

// The processor's name, as /proc/cpuinfo gives it, with its family and
// model.
static std::string processor() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  std::string name;
  std::string family;
  std::string model;
  const auto after = [](const std::string& l) { return l.substr(l.find(':') + 2); };
  while (std::getline(info, line) && !line.empty()) {
    if (line.starts_with("model name")) name = after(line);
    if (line.starts_with("cpu family")) family = after(line);
    if (line.starts_with("model\t")) model = after(line);
  }
  return name + " (family " + family + ", model " + model + ")";
}

// Each splitter this processor runs on the data lines of the benchmark's
// wide workload (400,000 lines of 40 values), three rounds, in turn.
static void splitters() {
  std::mt19937 r(4);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 400000; ++i) {
    const std::size_t k = i % 200000;
    std::string line = std::to_string(k) + ", c" + std::to_string(k % 97) + ", " + std::to_string(k % 1009) + ", d" +
                       std::to_string(k % 13) + ", " + std::to_string(k % 7);
    for (int v = 0; v < 35; ++v) line += ", r" + std::to_string(r() % 1000);
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  std::printf("processor: %s\n", processor().c_str());
  const struct {
    const char* name;
    Splitter splitter;
  } all[] = {{"vector (AVX2)", Splitter::avx2}, {"bytewise", Splitter::bytewise}};
  for (int round = 1; round <= 3; ++round)
    for (const auto& [name, splitter] : all) {
      if (!runs(splitter)) {
        if (round == 1) std::printf("%s: not on this processor\n", name);
        continue;
      }
      Rows rows;
      rows.clear(40);
      const auto t0 = std::chrono::steady_clock::now();
      for (const std::string& line : lines) appendrow(line, rows, splitter);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("round %d, %s: %.0f ms, %.0f MB/s\n", round, name, ms, bytes / ms / 1e3);
    }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: natjoin_tune parallel|split|buffer|splitter\n", stderr);
    return 1;
  }
  const std::string what = argv[1];
  Tuning one;  // one thread for the join steps, one reader
  one.parallelfrom = SIZE_MAX;
  one.splitfrom = UINT64_MAX;
  if (what == "parallel") {
    Tuning threads = one;
    threads.parallelfrom = 0;
    for (const std::size_t n : {4000, 8000, 16000, 32000, 64000, 128000}) {
      const Against r = against(make(n, 1), one, threads, 7);
      std::printf("operand rows %zu: one thread %.2f ms, threads %.2f ms, ratio median %.3f\n", 2 * n, r.a, r.b,
                  r.ratio);
    }
  } else if (what == "split") {
    Tuning several = one;
    several.splitfrom = 0;
    for (const std::size_t n : {20000, 40000, 80000, 160000, 320000}) {
      const std::string text = make(n, 2);
      const Against r = against(text, one, several, 7);
      std::printf("input %.2f MB: one reader %.2f ms, several %.2f ms, ratio median %.3f\n", text.size() / 1e6, r.a,
                  r.b, r.ratio);
    }
  } else if (what == "splitter") {
    splitters();
  } else if (what == "buffer") {
    const std::string text = make(1000000, 3);
    for (const std::size_t kb : {256, 1024, 2048, 8192}) {
      Tuning buffers;
      buffers.readbuffer = kb << 10;
      buffers.writebuffer = kb << 10;
      const Against r = against(text, Tuning{}, buffers, 5);
      std::printf("buffers %zu KB: %.1f ms against 2 MB %.1f ms, ratio median %.3f\n", kb, r.b, r.a, r.ratio);
    }
  }
}
