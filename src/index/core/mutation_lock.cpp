#include "index/core/mutation_lock.h"

namespace kavrel {

Mutex<MutationToken>& MUTATION_LOCK() {
  static auto* lock = [] {
    auto* m = new Mutex<MutationToken>();  // lives for the process
    m->set_rank(rank_of(LockRank::Mutation));
    return m;
  }();
  return *lock;
}

}  // namespace kavrel
