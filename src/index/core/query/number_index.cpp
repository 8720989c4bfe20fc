// NumberIndex: the two forms of an attribute's exact numbers, and the moves
// between them.
#include "index/core/query/number_index.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
// While the postings have few keys (a cache-resident search, likely to hit) a
// bulk writer finds a known key in place instead of gathering its pair, so
// attributes with few values never fill the batch; past that the batch is
// merged whenever it reaches half the distinct keys (each merge rewrites every
// entry, so of n near-unique keys about 3n entries are written in all).
constexpr size_t kProbeBelow = 4096;

uint64_t posting_ids(const NumberPostings& postings) {
  uint64_t n = 0;
  postings.for_each([&](const NumberPostings::Entry& e) { n += e.ids.cardinality(); });
  return n;
}
}  // namespace

void NumberIndex::insert(NumericalBitmap& column, NumKey key, uint32_t id) {
  if (!by_column_) {
    postings_.add(key, id);
    ++held_;
  } else {
    column.insert(id, key);
    try {
      order_.insert(column, key, id);
    } catch (...) {
      column.remove(id, key);
      throw;
    }
  }
  settle(column);
}

void NumberIndex::remove(NumericalBitmap& column, NumKey key, uint32_t id) {
  if (!by_column_) {
    postings_.remove(key, id);
    --held_;
  } else {
    // The order reads the column's keys: it lets go first.
    order_.remove(column, key, id);
    column.remove(id, key);
  }
  settle(column);
}

void NumberIndex::move(NumericalBitmap& column, uint32_t id, NumKey from, NumKey to) {
  if (from == to) return;
  if (!by_column_) {
    // The new posting first: an add makes its allocations before it changes
    // anything, so running out there leaves the index as it was.
    postings_.add(to, id);
    try {
      postings_.remove(from, id);
    } catch (...) {
      fatal("a number's posting could not be moved");
    }
  } else {
    order_.remove(column, from, id);
    // Rewrites a slot the identifier holds: does not throw.
    column.replace(id, from, to);
    try {
      order_.insert(column, to, id);
    } catch (const std::bad_alloc&) {
      column.replace(id, to, from);
      try {
        order_.insert(column, from, id);
      } catch (...) {
        fatal("a number could not be moved in its key order");
      }
      throw;
    }
  }
  settle(column);
}

void NumberIndex::insert_buffered(NumericalBitmap& column, Batch& batch, NumKey key, uint32_t id) {
  if (by_column_) {
    // The column takes the key now (ranges filter it); the order takes the
    // batch at flush().
    batch.emplace_back(key, id);
    try {
      column.insert(id, key);
    } catch (...) {
      batch.pop_back();
      throw;
    }
    return;
  }
  if (postings_.distinct() < kProbeBelow && postings_.add_if_present(key, id)) {
    ++held_;
    return;
  }
  batch.emplace_back(key, id);
  if (batch.size() >= std::max(kProbeBelow, postings_.distinct() / 2)) {
    const size_t n = batch.size();
    postings_.add_batch(batch);
    held_ += n;
    settle(column);
  }
}

void NumberIndex::flush(NumericalBitmap& column, Batch& batch) {
  if (by_column_) {
    order_.add_batch(column, batch);
  } else {
    const size_t n = batch.size();
    postings_.add_batch(batch, /*final=*/true);
    held_ += n;
  }
  settle(column);
}

void NumberIndex::keep_only(NumericalBitmap& column, const Bitmap& keep) {
  if (!by_column_) {
    postings_.keep_only(keep);
    held_ = posting_ids(postings_);
  } else {
    column.keep_only(keep);
    order_.rebuild(column);
  }
  settle(column);
}

void NumberIndex::pairs_within(const NumericalBitmap& column, const Bitmap& within,
                               Batch& out) const {
  if (by_column_) {
    Batch all;
    column.append_keys(all);
    for (const auto& [key, id] : all)
      if (within.contains(id)) out.emplace_back(key, id);
    return;
  }
  postings_.for_each([&](const NumberPostings::Entry& e) {
    e.ids.for_each([&](uint32_t id) {
      if (within.contains(id)) out.emplace_back(e.key, id);
    });
  });
}

void NumberIndex::add_pairs(NumericalBitmap& column, Batch& pairs) {
  if (pairs.empty()) return;
  if (!by_column_) {
    const size_t n = pairs.size();
    postings_.add_batch(pairs);
    held_ += n;
  } else {
    for (const auto& [key, id] : pairs) column.insert(id, key);
    order_.add_batch(column, pairs);
  }
  settle(column);
}

void NumberIndex::settle(NumericalBitmap& column) {
  const uint64_t n = held();
  const uint64_t d = distinct();
  try {
    if (!by_column_ && d > std::max(kFewKeys, n / 64)) {
      to_column(column);
    } else if (by_column_ && d <= std::max(kFewKeys / 2, n / 128)) {
      to_postings(column);
    }
  } catch (const std::bad_alloc&) {
    // A conversion builds the new form aside and takes it only when whole:
    // the old form stays, as good for answers.
  }
}

void NumberIndex::to_column(NumericalBitmap& column) {
  // (key, id) in key order: the postings' order, identifiers ascending in each.
  Batch pairs;
  pairs.reserve(held_);
  postings_.for_each([&](const NumberPostings::Entry& e) {
    e.ids.for_each([&](uint32_t id) { pairs.emplace_back(e.key, id); });
  });
  KeyOrder order;
  order.assign(pairs);
  // The column is filled in identifier order, so that its pages are appended.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  NumericalBitmap fresh;
  for (const auto& [key, id] : pairs) fresh.insert(id, key);
  column = std::move(fresh);
  order_ = std::move(order);
  postings_ = NumberPostings();
  held_ = 0;
  by_column_ = true;
}

void NumberIndex::to_postings(NumericalBitmap& column) {
  Batch pairs;
  column.append_keys(pairs);
  const uint64_t n = pairs.size();
  NumberPostings fresh;
  fresh.add_batch(pairs, /*final=*/true);
  postings_ = std::move(fresh);
  held_ = n;
  column = NumericalBitmap();
  order_.clear();
  by_column_ = false;
}

Bitmap NumberIndex::eq(const NumericalBitmap& column, NumKey key, const Bitmap* within) const {
  if (!by_column_) {
    const Posting* p = postings_.find(key);
    if (!p) return Bitmap();
    return within ? p->and_of(*within) : p->to_bitmap();
  }
  // The holders of one key are one run of the order, identifiers ascending.
  std::vector<uint32_t> ids;
  const KeyOrder::Wide w = KeyInterval::wide(key);
  order_.visit_key(column, w, [&](const uint32_t* run, size_t n) {
    if (!within) {
      ids.insert(ids.end(), run, run + n);
      return;
    }
    for (size_t i = 0; i < n; ++i)
      if (within->contains(run[i])) ids.push_back(run[i]);
  });
  return Bitmap::from_ids(ids.data(), ids.size());
}

uint64_t NumberIndex::eq_count(const NumericalBitmap& column, NumKey key) const {
  if (!by_column_) {
    const Posting* p = postings_.find(key);
    return p ? p->cardinality() : 0;
  }
  uint64_t n = 0;
  order_.visit_key(column, KeyInterval::wide(key), [&](const uint32_t*, size_t k) { n += k; });
  return n;
}

bool NumberIndex::validate(const NumericalBitmap& column, const char** reason) const {
  if (!by_column_) {
    if (!column.is_empty() || !order_.is_empty()) {
      *reason = "numbers held as postings with a key column or order beside them";
      return false;
    }
    if (!postings_.validate(reason)) return false;
    if (posting_ids(postings_) != held_) {
      *reason = "numbers' held count differs from their postings";
      return false;
    }
    return true;
  }
  if (!postings_.is_empty()) {
    *reason = "numbers held in a key column with postings beside it";
    return false;
  }
  return order_.validate(column, reason);
}

}  // namespace kavrel
