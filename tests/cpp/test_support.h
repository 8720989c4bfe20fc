// Helpers shared by the native tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/fatal_error.h"

namespace kavrel::test_support {

// The message of the FatalError `f` throws, or "<no FatalError>".
template <typename F>
std::string fatal_text(F&& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no FatalError>";
}

// Runs `body` on another thread and aborts the test binary (so CTest reports
// the failure) if it does not finish in time: a deadlock must not hang the run.
template <class F>
void run_with_deadline(std::chrono::seconds limit, F&& body) {
  auto done = std::async(std::launch::async, std::forward<F>(body));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test body exceeded its deadline\n");
    std::abort();
  }
  done.get();
}

// Runs body(t) on `n` threads released together (so their work really
// contends) and joins them.
template <class F>
void parallelize(int n, F&& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

// `prefix` followed by the decimal digits of n (appended in place: GCC 12
// reports a spurious -Wrestrict for "literal" + std::to_string(n)).
inline std::string numbered(const char* prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

}  // namespace kavrel::test_support
