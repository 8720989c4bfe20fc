// `g_sections` counts threads inside a section. A thread entering increments it
// and only then reads `g_gate_closed`; the forking thread sets `g_gate_closed`
// and only then reads the count (both sequentially consistent), so either the
// entering thread sees the gate closed and backs out, or the forking thread
// sees it and waits for its section to end.
#include "runtime/fork_gate.h"

#include <atomic>
#include <cstdint>

namespace kavrel::fork_gate {

namespace {
std::atomic<uint32_t> g_sections{0};
std::atomic<bool> g_gate_closed{false};
}  // namespace

void leave() noexcept {
  if (g_sections.fetch_sub(1) == 1 && g_gate_closed.load()) g_sections.notify_all();
}

void enter() noexcept {
  for (;;) {
    g_sections.fetch_add(1);
    if (!g_gate_closed.load()) return;
    leave();
    g_gate_closed.wait(true);
  }
}

void close_and_drain() {
  g_gate_closed.store(true);
  for (uint32_t n = g_sections.load(); n != 0; n = g_sections.load()) g_sections.wait(n);
}

void reopen() {
  g_gate_closed.store(false);
  g_gate_closed.notify_all();
}

void reset_in_child() {
  g_sections.store(0);
  g_gate_closed.store(false);
}

}  // namespace kavrel::fork_gate
