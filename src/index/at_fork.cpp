// pthread_atfork handlers for the module's process-wide state.
#include "index/at_fork.h"

#include <pthread.h>

#include "index/attribute_map.h"
#include "index/core/id_alloc.h"
#include "index/core/item_store.h"
#include "index/core/mutation_lock.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/indexable.h"
#include "index/py_indexable.h"
#include "python/gil.h"

namespace kavrel {

namespace {

// Runs inside fork(), after the interpreter has taken its own locks for the
// fork. Waiting here cannot deadlock: a running section needs neither the GIL
// nor any lock of the interpreter to finish.
void prepare() {
  py::fork_gate::close_and_drain();
}

void parent() {
  py::fork_gate::reopen();
}

void child() {
  MUTATION_LOCK().reset_in_forked_child();
  WRITER_QUEUE().reset_in_forked_child();
  FREE_IDS().reset_in_forked_child();
  INTERNER().reset_in_forked_child();
  reset_entry_pools_in_forked_child();
  ItemStore::reset_pool_in_forked_child();
  LockStripes<AttributeStripes>::reset_in_forked_child();
  LockStripes<IndexListStripes>::reset_in_forked_child();
  py::fork_gate::reset_in_child();
  finish_pending_in_forked_child();
}

}  // namespace

bool install_fork_handlers() {
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace kavrel
