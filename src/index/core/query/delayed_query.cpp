#include "index/core/query/delayed_query.h"

namespace kavrel {

BulkQueryMapAdder::BulkQueryMapAdder(std::shared_ptr<QueryMap> qm)
    : qm_(std::move(qm)),
      positional_(qm_->positional.write()),
      numeric_(qm_->numeric.write()),
      boolean_(qm_->boolean.write()) {}

BulkQueryMapAdder::~BulkQueryMapAdder() {
  numeric_->flush();
  boolean_->flush();
  positional_.unlock();
  numeric_.unlock();
  boolean_.unlock();
}

void BulkQueryMapAdder::insert(const PyValue& value, uint32_t id) {
  qm_->insert(value, id, HeldStructures{&*positional_, &*numeric_, &*boolean_, true});
}

}  // namespace kavrel
