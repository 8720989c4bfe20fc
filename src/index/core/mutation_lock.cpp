#include "index/core/mutation_lock.h"

namespace kavrel {

Mutex<MutationToken>& MUTATION_LOCK() {
  static auto* lock = new Mutex<MutationToken>();  // lives for the process
  return *lock;
}

}  // namespace kavrel
