// QuickReadGate: keeps short queries evaluated by a thread that does not give
// up the GIL apart from writers that hold engine locks without it.
//
// A query of a few microseconds costs less than handing the GIL to another
// thread and taking it back, so such a query is evaluated by the calling
// thread with the GIL held (a quick reader). A quick reader must then never
// wait long for an engine lock: every other Python thread waits with it. The
// writers it could meet are of two kinds:
//  - the assignment path keeps the GIL for its whole native part, so while a
//    quick reader runs, no such writer holds anything;
//  - every other writer (adding, removal, narrowing, union, rebase) runs
//    without the GIL and may hold value-index locks for a whole batch.
// The gate keeps quick readers and writers of the second kind apart: such a
// writer announces itself and waits until no quick reader is inside before it
// takes mutation_lock(); a quick reader enters only while no writer is
// announced, and otherwise the query is evaluated the ordinary way, with the
// GIL released. Both sides read the other's counter after changing their own
// (sequentially consistent), so at least one of them sees the other.
//
// Neither side holds a native lock at the gate: a writer waits there without
// the GIL and before mutation_lock(), for readers that never wait for it.
// A fork finds the gate open and empty: the forking thread holds the GIL (no
// quick reader runs) and the fork waits for every GIL-released section, which
// includes every announced writer (python/gil.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace kavrel {

class QuickReadGate {
 public:
  // A quick reader's pass; entered() tells whether it got in.
  class Reader {
   public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool entered() const { return entered_; }

   private:
    bool entered_;
  };

  // A GIL-released writer's announcement, alive from before it takes
  // mutation_lock() until after it released it. Construction waits until no
  // quick reader is inside.
  class Writer {
   public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
  };

  // For tests: quick readers inside and writers announced.
  static uint32_t readers();
  static uint32_t writers();
};

}  // namespace kavrel
