// The wrapped low-level signal handlers. The interpreter's handler (the one
// it installed for SIGINT, found at the first call) only sets flags the main
// thread checks later, and so does ours before calling it: both are
// async-signal-safe. Synchronous signals (faults) are left alone, and so are
// handlers that take a siginfo_t (not the interpreter's).
#include "python/signal_watch.h"

#include <errno.h>
#include <signal.h>

#include <atomic>

namespace kavrel::py {

namespace {

using Handler = void (*)(int);

constexpr int kSignals = NSIG;
std::atomic<Handler> g_wrapped[kSignals];
Handler g_interpreter_handler = nullptr;  // written with the GIL, read with it

void counting_handler(int sig) {
  const int saved_errno = errno;
  note_signal();
  if (sig > 0 && sig < kSignals) {
    if (Handler h = g_wrapped[sig].load(std::memory_order_relaxed)) h(sig);
  }
  errno = saved_errno;
}

bool synchronous(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT ||
         sig == SIGTRAP || sig == SIGSYS;
}

}  // namespace

bool runs_signal_handlers() {
  return _PyOS_IsMainThread() != 0;
}

void watch_signals() {
  if (!runs_signal_handlers()) return;
  if (!g_interpreter_handler) {
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO)) return;
    const Handler h = current.sa_handler;
    if (h == SIG_DFL || h == SIG_IGN || h == counting_handler) return;
    g_interpreter_handler = h;
  }
  for (int sig = 1; sig < kSignals; ++sig) {
    if (synchronous(sig)) continue;
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO)) continue;
    if (current.sa_handler != g_interpreter_handler) continue;
    g_wrapped[sig].store(g_interpreter_handler, std::memory_order_relaxed);
    current.sa_handler = counting_handler;
    sigaction(sig, &current, nullptr);
  }
}

}  // namespace kavrel::py
