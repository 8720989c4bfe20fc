// The bounded wait of readers behind a writer's intent (sync/rw_lock.h).
//
// A futex on the intent counter: a waiter sleeps while the counter holds the
// value it read, and wakes when it changes (drop_intent wakes every waiter when
// it reaches zero) or when its time is up. The wait is bounded because intent
// is no lock: the writer that set it may be waiting for the GIL, which a
// thread waiting here may hold up (a fork waits for every GIL-released section
// to end).
#include "sync/rw_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace kavrel {

namespace {
// How long wait_until_free spins before it sleeps.
constexpr int64_t kSpinMicros = 50;

inline void pause_cpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t micros) {
  timespec t{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &t, nullptr,
          0);
}
void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}
}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the intent counter is a futex word");

void RwLockCore::wait_for_writers() const noexcept {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(kIntentWaitMicros);
  for (uint32_t seen = intent_.load(); seen != 0; seen = intent_.load()) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
    if (left <= 0) return;
    futex_wait(intent_, seen, left);
  }
}

void RwLockCore::wait_until_free() noexcept {
  intent_.fetch_add(1);
  using clock = std::chrono::steady_clock;
  const auto spin_until = clock::now() + std::chrono::microseconds(kSpinMicros);
  bool taken = false;
  while (!(taken = mutex_.try_lock()) && clock::now() < spin_until) {
    for (int i = 0; i < 32; ++i) pause_cpu();
  }
  if (!taken) mutex_.lock();
  mutex_.unlock();
  drop_intent();
}

void RwLockCore::drop_intent() noexcept {
  if (intent_.fetch_sub(1) == 1) futex_wake_all(intent_);
}

}  // namespace kavrel
