// Microbenchmark of the index structures' queries.
//
//  - NumericalBitmap over 1M identifiers holding random 64-bit integers: one
//    greater-than comparison (base = every identifier, and a tenth of them)
//    and one equality lookup.
//  - PositionalBitmap over 100k random 8..16 byte strings: one string equality
//    and one substring (contains) query.
// Each figure is the median of several runs; the data comes from a fixed seed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median wall time in microseconds of `runs` calls of f; `sink` keeps results alive.
template <typename F>
double median_us(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* what, double us, uint64_t result_size) {
  std::printf("  %-48s %12.1f us   (%llu ids)\n", what, us,
              static_cast<unsigned long long>(result_size));
}

}  // namespace

int main() {
  using namespace kavrel;
  const uint64_t seed = 12345;
  std::printf("structures_bench (seed %llu, median of runs)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  {
    const uint32_t kIds = 1000000;
    std::vector<int64_t> values(kIds);
    for (auto& v : values) v = static_cast<int64_t>(rng());
    NumericalBitmap num;
    const auto t0 = Clock::now();
    for (uint32_t id = 0; id < kIds; ++id) num.insert(id, NumKey::of_int(values[id]));
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Bitmap all;
    for (uint32_t id = 0; id < kIds; ++id) all.add(id);
    std::printf("NumericalBitmap, %u ids with random int64 values (bulk build %.0f ms)\n", kIds,
                build_ms);

    // Two thresholds: one from the data, and 0, which splits the ids in half.
    const int64_t thresholds[] = {values[kIds / 7], 0};
    for (int64_t t : thresholds) {
      uint64_t n_gt = 0;
      const double gt_us = median_us(9, [&] {
        Bitmap out;
        get_gt_into_base(num, NumKey::of_int(t), out, all);
        n_gt = out.cardinality();
      });
      const std::string what = "greater-than " + std::to_string(t) + " (base = all)";
      report(what.c_str(), gt_us, n_gt);
    }
    Bitmap tenth;
    for (uint32_t id = 0; id < kIds; id += 10) tenth.add(id);
    uint64_t n_tenth = 0;
    const double tenth_us = median_us(9, [&] {
      Bitmap out;
      get_gt_into_base(num, NumKey::of_int(0), out, tenth);
      n_tenth = out.cardinality();
    });
    report("greater-than 0 (base = every tenth id)", tenth_us, n_tenth);

    const NumKey some_key = NumKey::of_int(values[kIds / 3]);
    uint64_t n_eq = 0;
    const double eq_us = median_us(21, [&] { n_eq = num.eq(some_key).cardinality(); });
    report("equality with a stored value", eq_us, n_eq);
  }

  {
    const uint32_t kStrings = 100000;
    std::vector<std::string> strings(kStrings);
    for (auto& s : strings) {
      const size_t len = 8 + rng() % 9;
      s.resize(len);
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    }
    PositionalBitmap pos;
    const auto t0 = Clock::now();
    for (uint32_t id = 0; id < kStrings; ++id) pos.insert(strings[id], id);
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("PositionalBitmap, %u random 8..16 byte strings, frame %zu (build %.0f ms)\n",
                kStrings, pos.size(), build_ms);

    const std::string& target = strings[kStrings / 2];
    uint64_t n_eq = 0;
    const double eq_us = median_us(21, [&] { n_eq = pos.eq(target).cardinality(); });
    report("equality with a stored string", eq_us, n_eq);

    const std::string sub3 = target.substr(2, 3);
    uint64_t n_c3 = 0;
    const double c3_us = median_us(21, [&] { n_c3 = pos.contains(sub3).cardinality(); });
    report(("contains \"" + sub3 + "\" (3 bytes)").c_str(), c3_us, n_c3);

    const std::string sub1 = target.substr(0, 1);
    uint64_t n_c1 = 0;
    const double c1_us = median_us(21, [&] { n_c1 = pos.contains(sub1).cardinality(); });
    report(("contains \"" + sub1 + "\" (1 byte)").c_str(), c1_us, n_c1);
  }
  return 0;
}
