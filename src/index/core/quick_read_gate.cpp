// QuickReadGate: two counters and C++20 atomic waits.
//
// A reader that finds a writer announced backs out at once, so a writer waits
// at most for the readers that were already inside. Only the last reader out
// wakes writers, and only when one is announced: a quick reader otherwise pays
// two atomic operations on a counter and one load.
#include "index/core/quick_read_gate.h"

namespace kavrel {

namespace {
std::atomic<uint32_t> g_readers{0};
std::atomic<uint32_t> g_writers{0};

void leave_as_reader() {
  if (g_readers.fetch_sub(1) == 1 && g_writers.load() != 0) g_readers.notify_all();
}
}  // namespace

QuickReadGate::Reader::Reader() : entered_(true) {
  g_readers.fetch_add(1);
  if (g_writers.load() != 0) {
    leave_as_reader();
    entered_ = false;
  }
}

QuickReadGate::Reader::~Reader() {
  if (entered_) leave_as_reader();
}

QuickReadGate::Writer::Writer() {
  g_writers.fetch_add(1);
  for (uint32_t n = g_readers.load(); n != 0; n = g_readers.load()) g_readers.wait(n);
}

QuickReadGate::Writer::~Writer() {
  g_writers.fetch_sub(1);
}

uint32_t QuickReadGate::readers() {
  return g_readers.load();
}

uint32_t QuickReadGate::writers() {
  return g_writers.load();
}

}  // namespace kavrel
