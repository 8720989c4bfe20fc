// Fork safety of the module's process-wide state.
//
// Every engine, object and module lock is taken either inside a GilRelease
// section or by the thread holding the GIL. At fork() the forking thread holds
// the GIL, and the prepare handler closes the fork gate and waits until no
// section runs (runtime/fork_gate.h); so the child starts with no lock held by
// a thread it does not have and with no structure half-changed by one. The
// child handler reinitialises the process-wide locks all the same (the module
// entry lists them: the mutation lock, the free-identifier list, the
// interner's writer, the deferred-release queue, ...): a fork made by a thread
// without the GIL may have caught one of them held by the GIL's holder. What
// the locks protect is kept: queued references are still released, freed
// identifiers still reused, interned names still valid.
#pragma once

#include <span>

namespace kavrel {

// Puts one process-wide lock back to its unlocked state in the child of
// fork(); runs with only the forking thread, and must not throw.
using ChildReset = void (*)() noexcept;

// Installs the pthread_atfork handlers; called once, at module initialisation.
// The child runs `resets` in order, then opens the fork gate; they must live
// for the process. Returns false if the handlers could not be registered.
bool install_fork_handlers(std::span<const ChildReset> resets);

}  // namespace kavrel
