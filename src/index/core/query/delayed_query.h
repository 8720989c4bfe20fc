// BulkQueryMapAdder: the bulk writer of one value index.
//
// Holds the value index's positional, numeric, boolean, numbers, strings and
// elements parts for writing from construction to destruction (taken in that
// order, released in that order). Booleans and the marks of strings go through
// side buffers and reach their bitmaps in batches; numbers reach their key
// column at once when they have one, and their postings or key order in
// batches (NumberIndex); the postings of strings, and the element postings of
// containers, get the whole batch at once (sorted and merged). finish() flushes
// every buffer and releases the parts, so outside a writer's lifetime the
// buffers are empty and the structures alone describe the index. A writer
// destroyed without finish() (an insert threw) flushes what it holds without
// throwing; if even that fails, its parts are poisoned, since they would no
// longer describe the objects stored.
#pragma once

#include <memory>

#include "index/core/query/query.h"

namespace kavrel {

class BulkQueryMapAdder {
 public:
  // Holds the parts until finish() or destruction, within the hold of
  // mutation_lock() that `token` proves.
  BulkQueryMapAdder(const MutationToken& token, std::shared_ptr<QueryMap> qm);
  BulkQueryMapAdder(const BulkQueryMapAdder&) = delete;
  BulkQueryMapAdder& operator=(const BulkQueryMapAdder&) = delete;
  ~BulkQueryMapAdder();

  // Throws as QueryMap::insert does (under the held parts); children linked go
  // to `refs`.
  void insert(const PyValue& value, uint32_t id, RefChanges& refs);
  // Flushes the buffers and releases the parts. Throws bad_alloc (the parts
  // are then poisoned by the destructor).
  void finish();

 private:
  const MutationToken& token_;
  std::shared_ptr<QueryMap> qm_;
  RwLock<PositionalBitmap>::WriteGuard positional_;
  RwLock<NumericalBitmap>::WriteGuard numeric_;
  RwLock<BooleanBitmap>::WriteGuard boolean_;
  RwLock<NumberIndex>::WriteGuard numbers_;
  RwLock<StringPostings>::WriteGuard strings_;
  RwLock<ContainerElements>::WriteGuard elements_;
  NumberIndex::Batch number_batch_;
  StringPostings::Batch string_batch_;
  NumberElements::Batch element_number_batch_;
  StringPostings::Batch element_string_batch_;
  bool finished_ = false;

  void flush();
  void release() noexcept;
};

}  // namespace kavrel
