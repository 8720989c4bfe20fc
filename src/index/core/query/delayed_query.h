// BulkQueryMapAdder: the bulk writer of one value index.
//
// Holds the value index's positional, numeric, boolean, numbers and strings
// parts for writing
// from construction to destruction (taken in that order, released in that
// order). Numbers and booleans go through the 128-entry slice buffers and reach
// their bitmaps in batches; the postings of numbers and strings get the whole
// batch at once (sorted and merged); container elements go through the same held
// structures. Destruction flushes every buffer, so outside a writer's lifetime
// the buffers are empty and the bitmaps alone describe the index.
#pragma once

#include <memory>

#include "index/core/query/query.h"

namespace kavrel {

class BulkQueryMapAdder {
 public:
  explicit BulkQueryMapAdder(std::shared_ptr<QueryMap> qm);
  BulkQueryMapAdder(const BulkQueryMapAdder&) = delete;
  BulkQueryMapAdder& operator=(const BulkQueryMapAdder&) = delete;
  ~BulkQueryMapAdder();

  void insert(const PyValue& value, uint32_t id);

 private:
  std::shared_ptr<QueryMap> qm_;
  RwLock<PositionalBitmap>::WriteGuard positional_;
  RwLock<NumericalBitmap>::WriteGuard numeric_;
  RwLock<BooleanBitmap>::WriteGuard boolean_;
  RwLock<NumberPostings>::WriteGuard numbers_;
  RwLock<StringPostings>::WriteGuard strings_;
  NumberPostings::Batch number_batch_;
  StringPostings::Batch string_batch_;
};

}  // namespace kavrel
