// The process-wide mutation lock.
//
// Every operation that changes an index, or an object's attributes or index
// registrations, holds this lock for its whole native part: attribute
// assignment (from the first index update until the new value is in the
// attribute map), add_object, add_object_many, reduce, rebase and union_with.
// The one exception is the assignment of a large container, which holds it
// twice, for the engines (without the GIL) and then for the map (with it),
// and is listed as pending in between (index/core/objects/pending_assignments.h).
// It is taken with the GIL released, or tried with it held (the assignment,
// which waits for it without the GIL when it is taken), and never held while
// waiting for the GIL. Queries and attribute reads never take it, so they run
// in parallel with each other and with the one writer.
//
// Why one lock: per-object locks nested across objects deadlock on mutual
// references (a.x = b and b.y = a at once) and self-references; a single writer
// also makes each assignment atomic with respect to other writers, so indexes
// and attribute maps never disagree.
//
// It ranks first among the native locks: every other lock is taken under it
// (sync/lock_order.h has the whole table). Since writers never overlap, code
// under it never re-checks a state "another writer" could have changed; only
// readers run beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "index/core/quick_read_gate.h"
#include "sync/mutex.h"

namespace kavrel {

// Proof of holding mutation_lock(). Only the lock makes one (it is the value the
// lock guards), and only its guard hands it out, as a reference that lives no
// longer than the hold: every method that changes an engine or a value index
// takes one, so changing them without the lock does not compile.
class MutationToken {
 public:
  MutationToken(const MutationToken&) = delete;
  MutationToken& operator=(const MutationToken&) = delete;

 private:
  MutationToken() = default;
  friend class Mutex<MutationToken>;
};

Mutex<MutationToken>& mutation_lock();

// The order in which writers take mutation_lock(). Writers that run without the
// GIL go first come, first served (a ticket each, so none waits without bound
// while others keep taking the lock), and all of them behind an assignment
// that found the lock taken: an assignment keeps the GIL and may only try the
// lock (it never waits for a native lock holding the GIL), so without that
// precedence any writer waiting without the GIL would take the freed lock
// first, every time (the precedence is bounded in time, see the source). A
// writer waits here holding no lock and not the GIL; the queue's own mutex
// guards its counters only, never a wait for anything else.
class WriterQueue {
 public:
  // Waits for the caller's turn: its ticket is served and no assignment waits
  // (for a bounded time).
  void enter();
  // The caller holds mutation_lock() now (or gave up): the next ticket may go.
  void leave();
  // An assignment that found the lock taken waits for it (and then tries it
  // again, with the GIL); writers without the GIL hold back meanwhile.
  void assignment_waits();
  void assignment_done();
  // After fork(): the threads holding tickets are gone.
  void reset_in_forked_child();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  uint32_t assignments_ = 0;
};

WriterQueue& writer_queue();

// A place in the writer queue for the scope: entered at construction, left at
// destruction (once the lock is taken, or on the way out of a failure).
class QueuedWriter {
 public:
  QueuedWriter() { writer_queue().enter(); }
  ~QueuedWriter() { leave(); }
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  void leave() {
    if (queued_) writer_queue().leave();
    queued_ = false;
  }

 private:
  bool queued_ = true;
};

// Runs `body(token)` holding mutation_lock(): how every operation that changes
// engines takes the lock. The caller holds no other native lock and has
// released the GIL (the assignment path, which keeps the GIL, takes the lock
// its own way). The writer is announced at the QuickReadGate for the whole
// hold. Running out of memory inside poisons the lock (finish_or_poison): a
// change left half made cannot be trusted.
template <typename F>
decltype(auto) with_mutation(F&& body) {
  QuickReadGate::Writer announced;
  QueuedWriter queued;
  auto guard = mutation_lock().lock();
  queued.leave();
  const MutationToken& token = *guard;
  return finish_or_poison(mutation_lock(),
                          [&]() -> decltype(auto) { return std::forward<F>(body)(token); });
}

// As with_mutation, for a body that first works out what to change (which may
// fail, changing nothing) and guards the change itself with finish_or_poison:
// a failure before the change passes unchanged and leaves the lock usable.
template <typename F>
decltype(auto) with_mutation_guarded_inside(F&& body) {
  QuickReadGate::Writer announced;
  QueuedWriter queued;
  auto guard = mutation_lock().lock();
  queued.leave();
  return std::forward<F>(body)(static_cast<const MutationToken&>(*guard));
}

}  // namespace kavrel
