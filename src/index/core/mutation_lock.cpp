#include "index/core/mutation_lock.h"

#include <chrono>
#include <new>

namespace kavrel {

Mutex<MutationToken>& mutation_lock() {
  static auto* lock = [] {
    auto* m = new Mutex<MutationToken>();  // lives for the process
    m->set_rank(rank_of(LockRank::Mutation));
    return m;
  }();
  return *lock;
}

WriterQueue& writer_queue() {
  static auto* queue = new WriterQueue();  // lives for the process
  return *queue;
}

void WriterQueue::enter() {
  std::unique_lock<std::mutex> hold(mutex_);
  const uint64_t ticket = next_++;
  turn_.wait(hold, [&] { return serving_ == ticket; });
  // The precedence of waiting assignments is bounded: an assignment needs the
  // GIL back to take the lock, and a thread that keeps the GIL while it waits
  // for every writer to finish (fork() draining the native sections) must not
  // wait forever on one that waits here for it. The bound covers the
  // interpreter's switch interval many times over, and a thread that keeps
  // the GIL for a while (dropping a large index releases its references).
  turn_.wait_for(hold, std::chrono::milliseconds(250), [&] { return assignments_ == 0; });
}

void WriterQueue::leave() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

void WriterQueue::assignment_waits() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++assignments_;
}

void WriterQueue::assignment_done() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --assignments_;
  }
  turn_.notify_all();
}

void WriterQueue::reset_in_forked_child() {
  new (&mutex_) std::mutex();
  new (&turn_) std::condition_variable();
  next_ = serving_ = 0;
  assignments_ = 0;
}

}  // namespace kavrel
