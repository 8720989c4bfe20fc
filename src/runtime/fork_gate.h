// The fork gate: fork() waits until no stretch of native work without the GIL
// is under way, and holds new ones back until it is done.
//
// Every such stretch (a py::GilRelease section) enters the gate and leaves it.
// The forking thread closes the gate and waits until no section runs; sections
// starting meanwhile wait at the gate, holding neither the GIL nor any native
// lock. So the child of fork() never inherits an engine, object or module lock
// held by a thread it does not have (see runtime/at_fork.h).
#pragma once

namespace kavrel::fork_gate {

// Entered by a section before its work and left after it. enter waits while
// the gate is closed.
void enter() noexcept;
void leave() noexcept;

// Closes the gate and waits until no section runs. Called in the forking
// thread just before fork().
void close_and_drain();
// Opens the gate again (parent after fork).
void reopen();
// The child has only the forking thread: no section runs and none waits.
void reset_in_child();

}  // namespace kavrel::fork_gate
