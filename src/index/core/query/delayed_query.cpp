/*
 * Takes write guards on six parts of a QueryMap, then passes the held parts and four batches to
 * QueryMap::insert for each value, so no insert locks them again. flush() empties the batches into
 * their structures; finish() runs it, and so does the destructor if finish() did not complete.
 */
#include "index/core/query/delayed_query.h"

namespace kavrel {

BulkQueryMapAdder::BulkQueryMapAdder(const MutationToken& token, std::shared_ptr<QueryMap> qm)
    : token_(token),
      qm_(std::move(qm)),
      positional_(qm_->positional_.write()),
      numeric_(qm_->numeric_.write()),
      boolean_(qm_->boolean_.write()),
      numbers_(qm_->numbers_.write()),
      strings_(qm_->strings_.write()),
      elements_(qm_->elements_.write()) {}

void BulkQueryMapAdder::flush() {
  positional_->flush();
  boolean_->flush();
  numbers_->flush(*numeric_, number_batch_);
  strings_->add_batch(string_batch_, /*final=*/true);
  qm_->settle_strings(*positional_, *strings_, nullptr);
  elements_->numbers.add_batch(element_number_batch_);
  elements_->strings.add_batch(element_string_batch_, /*final=*/true);
}

void BulkQueryMapAdder::release() noexcept {
  positional_.unlock();
  numeric_.unlock();
  boolean_.unlock();
  numbers_.unlock();
  strings_.unlock();
  elements_.unlock();
}

void BulkQueryMapAdder::finish() {
  flush();
  // Set only after flush() succeeds: if it throws, the destructor still sees an unfinished writer,
  // tries once more and poisons the parts on failure.
  finished_ = true;
  release();
}

BulkQueryMapAdder::~BulkQueryMapAdder() {
  if (!finished_) {
    try {
      flush();
    } catch (...) {
      positional_.poison();
      numeric_.poison();
      boolean_.poison();
      numbers_.poison();
      strings_.poison();
      elements_.poison();
    }
  }
  // After finish() this is a second release, so unlock() must accept a guard already released.
  release();
}

void BulkQueryMapAdder::insert(const PyValue& value, uint32_t id, RefChanges& refs) {
  qm_->insert(token_, value, id, refs,
              HeldStructures{&*positional_, &*numeric_, &*boolean_, &*numbers_, &*strings_,
                             &*elements_, &number_batch_, &string_batch_, &element_number_batch_,
                             &element_string_batch_, /*buffered=*/true});
}

}  // namespace kavrel
