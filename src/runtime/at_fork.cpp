// pthread_atfork handlers for the module's process-wide state.
#include "runtime/at_fork.h"

#include <pthread.h>

#include "runtime/fork_gate.h"

namespace kavrel {

namespace {

std::span<const ChildReset> g_resets;  // written once, before the handlers are installed

// Runs inside fork(), after the interpreter has taken its own locks for the
// fork. Waiting here cannot deadlock: a running section needs neither the GIL
// nor any lock of the interpreter to finish.
void prepare() {
  fork_gate::close_and_drain();
}

void parent() {
  fork_gate::reopen();
}

void child() {
  for (ChildReset reset : g_resets) reset();
  fork_gate::reset_in_child();
}

}  // namespace

bool install_fork_handlers(std::span<const ChildReset> resets) {
  g_resets = resets;
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace kavrel
