/*
 * Keeps (key, holder) pairs sorted across small chunks and hands a key to a posting once it has
 * enough holders. Lookups pick a chunk by binary search over firsts_ and then search inside it, so
 * chunks_, firsts_ and pairs_ have to change together. Single adds and removes edit one chunk in
 * place, splitting a full one or joining sparse ones. Larger batches and keep_only build a new
 * sorted list instead and cut it into chunks through rebuild, while merge_from turns the other
 * side into a batch.
 */
#include "index/core/structures/postings/number_elements.h"

#include <new>

namespace kavrel {

// Finds the last chunk whose first pair is not above p; a p below all first pairs goes to chunk 0.
// With first pairs (10,5), (20,1) and (30,2), p = (20,0) gives chunk 0, since (20,1) is already
// above it. With no chunks the result is still 0, so callers rule that case out before they index.
size_t NumberElements::chunk_for(const Pair& p) const {
  const size_t at =
      static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), p) - firsts_.begin());
  return at == 0 ? 0 : at - 1;
}

std::pair<size_t, size_t> NumberElements::lower_bound(const Pair& p) const {
  if (chunks_.empty()) return {0, 0};
  const size_t c = chunk_for(p);
  const std::vector<Pair>& chunk = chunks_[c];
  const size_t i =
      static_cast<size_t>(std::lower_bound(chunk.begin(), chunk.end(), p) - chunk.begin());
  // The chunk was picked by its first pair alone, so the answer may be the front of the next one:
  // in the example at chunk_for, chunk 0 has no pair at or above (20,0) and the result is {1, 0}.
  if (i == chunk.size() && c + 1 < chunks_.size()) return {c + 1, 0};
  return {c, i};
}

// Differs from lower_bound only when p itself is held, which it steps past. visit_range passes
// holder UINT32_MAX to get beyond all pairs of an excluded key.
std::pair<size_t, size_t> NumberElements::upper_bound(const Pair& p) const {
  if (chunks_.empty()) return {0, 0};
  const size_t c = chunk_for(p);
  const std::vector<Pair>& chunk = chunks_[c];
  const size_t i =
      static_cast<size_t>(std::upper_bound(chunk.begin(), chunk.end(), p) - chunk.begin());
  if (i == chunk.size() && c + 1 < chunks_.size()) return {c + 1, 0};
  return {c, i};
}

size_t NumberElements::run_length(const NumKey& key, size_t c, size_t i, size_t limit) const {
  size_t n = 0;
  // A run can cross chunk borders, so the scan goes on at index 0 of the next chunk until the key
  // changes or the limit is met.
  for (; c < chunks_.size() && n < limit; ++c, i = 0) {
    const std::vector<Pair>& chunk = chunks_[c];
    for (; i < chunk.size() && n < limit; ++i) {
      if (chunk[i].key() != key) return n;
      ++n;
    }
  }
  return n;
}

uint64_t NumberElements::cardinality(const NumKey& key) const {
  uint64_t n = 0;
  if (const Posting* p = postings_.find(key)) n = p->cardinality();
  if (pairs_ != 0) {
    // Holder 0 is the smallest possible, so this lands on the key's first pair. Fewer than
    // kPromote pairs share a key, so the limit cuts nothing off.
    const auto [c, i] = lower_bound(Pair::of(key, 0));
    n += run_length(key, c, i, kPromote);
  }
  return n;
}

void NumberElements::add(const NumKey& key, uint32_t id) {
  // A key that has a posting takes its new holders there; going on to the pairs would put the key
  // in both forms.
  if (!postings_.is_empty() && postings_.add_if_present(key, id)) return;
  const Pair p = Pair::of(key, id);
  if (chunks_.empty()) {
    std::vector<Pair> fresh;
    fresh.reserve(4);
    fresh.push_back(p);
    // Both vectors get their room before either changes, so the push_backs cannot fail between
    // them and leave firsts_ and chunks_ with different lengths.
    firsts_.reserve(1);
    chunks_.reserve(1);
    firsts_.push_back(p);
    chunks_.push_back(std::move(fresh));
    pairs_ = 1;
    return;
  }
  size_t c = chunk_for(p);
  {
    const std::vector<Pair>& chunk = chunks_[c];
    const size_t i =
        static_cast<size_t>(std::lower_bound(chunk.begin(), chunk.end(), p) - chunk.begin());
    // An equal pair could only be in chunk c, because the next chunk starts above p.
    if (i < chunk.size() && chunk[i] == p) return;
  }
  {
    // A key reaching kPromote holders moves to a posting: the posting is made
    // whole first, then the pairs go (an erase allocates nothing).
    const auto [rc, ri] = lower_bound(Pair::of(key, 0));
    // With kPromote at 4, a key held by 3, 7 and 9 that now gets holder 5 has a run of 3, and 3 +
    // 1 reaches the limit: all four go to the posting and the three pairs are taken out.
    if (run_length(key, rc, ri, kPromote) + 1 >= kPromote) {
      // The holders are copied out because remove_pair can drop or join chunks, after which chunk
      // positions no longer hold.
      std::vector<uint32_t> run;
      run.reserve(kPromote);
      for (size_t cc = rc, ii = ri; cc < chunks_.size(); ++cc, ii = 0) {
        const std::vector<Pair>& chunk = chunks_[cc];
        for (; ii < chunk.size() && chunk[ii].key() == key; ++ii) run.push_back(chunk[ii].id);
        // Stopping inside a chunk means the run has ended; reaching the chunk's end means it may
        // continue in the next.
        if (ii < chunk.size()) break;
      }
      for (uint32_t holder : run) postings_.add(key, holder);
      postings_.add(key, id);
      for (uint32_t holder : run) remove_pair(Pair::of(key, holder));
      return;
    }
  }
  {
    // A chunk that starts with room for 4 pairs grows to 8, 16, 32, then 48, 64 and on by 16 until
    // kChunk. The reserve comes before the insert, so a failed allocation leaves the pairs as they
    // were.
    std::vector<Pair>& chunk = chunks_[c];
    if (chunk.size() < kChunk) {
      // Growth by a step of kGrowth pairs (doubling while small), not by
      // doubling throughout: a chunk keeps little room whatever its size.
      if (chunk.size() == chunk.capacity())
        chunk.reserve(
            std::min(kChunk, std::max<size_t>(4, chunk.size() + std::min(chunk.size(), kGrowth))));
      const auto at = std::lower_bound(chunk.begin(), chunk.end(), p);
      // This happens only in chunk 0, for a pair below all others, since otherwise chunk_for picks
      // a chunk that starts below p. The directory entry must then follow.
      const bool first = at == chunk.begin();
      chunk.insert(at, p);
      if (first) firsts_[c] = p;
      ++pairs_;
      return;
    }
  }
  // A full chunk splits in halves, each with room for kGrowth more; every
  // allocation comes before the change (and before `chunk` is named again:
  // growing the directory moves it).
  const size_t half = kChunk / 2;
  std::vector<Pair> left, fresh;
  left.reserve(half + kGrowth);
  fresh.reserve(kChunk - half + kGrowth);
  chunks_.reserve(chunks_.size() + 1);
  firsts_.reserve(firsts_.size() + 1);
  std::vector<Pair>& full = chunks_[c];
  left.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(half));
  fresh.assign(full.begin() + static_cast<std::ptrdiff_t>(half), full.end());
  // With kChunk at 128 each half has 64 pairs and room for 80, so p fits without another
  // allocation. A p that falls between the halves goes to the end of the left one.
  if (p < fresh.front()) {
    const auto at = std::lower_bound(left.begin(), left.end(), p);
    if (at == left.begin()) firsts_[c] = p;
    left.insert(at, p);
  } else {
    fresh.insert(std::lower_bound(fresh.begin(), fresh.end(), p), p);
  }
  full = std::move(left);
  ++pairs_;
  // The room reserved above lets both inserts run without allocating, so the directory and the
  // chunks stay in step. fresh.front() has to be read before fresh is moved from.
  firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(c + 1), fresh.front());
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(fresh));
}

bool NumberElements::remove_pair(const Pair& p) {
  // Without pairs there are no chunks, and chunk_for's 0 would index past the end.
  if (pairs_ == 0) return false;
  const size_t c = chunk_for(p);
  std::vector<Pair>& chunk = chunks_[c];
  const auto at = std::lower_bound(chunk.begin(), chunk.end(), p);
  if (at == chunk.end() || !(*at == p)) return false;
  const bool first = at == chunk.begin();
  chunk.erase(at);
  --pairs_;
  if (chunk.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(c));
    return true;
  }
  if (first) firsts_[c] = chunk.front();
  // With kChunk at 128, joining is tried below 16 pairs and only if the result has at most 64. A
  // chunk of 15 beside one of 40 joins to 55; beside one of 60 it does not. The joined chunk is at
  // most half full, so later adds do not split it at once.
  if (chunk.size() >= kChunk / 8) return true;
  // A sparse chunk joins the next one (or the previous) when the two fit in
  // half a chunk, so chunks stay proportional to the pairs.
  size_t left = c;
  if (c + 1 < chunks_.size() && chunk.size() + chunks_[c + 1].size() <= kChunk / 2) {
    left = c;
  } else if (c > 0 && chunk.size() + chunks_[c - 1].size() <= kChunk / 2) {
    left = c - 1;
  } else {
    return true;
  }
  std::vector<Pair>& a = chunks_[left];
  std::vector<Pair>& b = chunks_[left + 1];
  try {
    a.reserve(a.size() + b.size());
  } catch (const std::bad_alloc&) {
    return true;  // merging only saves memory
  }
  a.insert(a.end(), b.begin(), b.end());
  chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(left + 1));
  // The left chunk keeps its first pair, so only the right chunk's directory entry goes.
  firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(left + 1));
  return true;
}

void NumberElements::remove(const NumKey& key, uint32_t id) {
  // Both forms: a promotion that failed part way may have left the holder in
  // either.
  if (!postings_.is_empty()) postings_.remove(key, id);
  remove_pair(Pair::of(key, id));
}

// Builds the new chunks aside and moves them in at the end, so a failed allocation leaves the held
// pairs untouched. An empty input leaves no chunks.
void NumberElements::rebuild(std::vector<Pair>& sorted) {
  std::vector<std::vector<Pair>> chunks;
  std::vector<Pair> firsts;
  constexpr size_t kFill = kChunk * 3 / 4;  // room for later inserts
  // Rounds up: with kFill at 96, 200 pairs make (200 + 95) / 96 = 3 chunks, of 96, 96 and 8 pairs.
  const size_t n = (sorted.size() + kFill - 1) / kFill;
  chunks.reserve(n);
  firsts.reserve(n);
  for (size_t at = 0; at < sorted.size(); at += kFill) {
    const size_t end = std::min(sorted.size(), at + kFill);
    std::vector<Pair> chunk;
    chunk.reserve(end - at);
    chunk.assign(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                 sorted.begin() + static_cast<std::ptrdiff_t>(end));
    firsts.push_back(chunk.front());
    chunks.push_back(std::move(chunk));
  }
  chunks_ = std::move(chunks);
  firsts_ = std::move(firsts);
  pairs_ = sorted.size();
}

void NumberElements::add_batch(Batch& batch) {
  // A merge copies all held pairs, which pays only for a batch of some size. With 800 pairs held,
  // 99 entries are added one by one and 100 are merged. Below 8 pairs the threshold is 0, so even
  // a tiny batch is merged.
  if (batch.size() < pairs_ / 8) {
    for (const auto& [key, id] : batch) add(key, id);
    batch.clear();
    return;
  }
  std::vector<Pair> incoming;
  incoming.reserve(batch.size());
  Postings::Batch to_postings;
  for (const auto& [key, id] : batch) {
    // Keys that already have a posting bypass the pairs, which keeps each such key in one form.
    if (!postings_.is_empty() && postings_.find(key)) {
      to_postings.emplace_back(key, id);
    } else {
      incoming.push_back(Pair::of(key, id));
    }
  }
  std::sort(incoming.begin(), incoming.end());
  incoming.erase(std::unique(incoming.begin(), incoming.end()), incoming.end());
  // The pairs held and the incoming ones, merged in order without repeats.
  std::vector<Pair> merged;
  merged.reserve(pairs_ + incoming.size());
  {
    size_t b = 0;
    for (const std::vector<Pair>& chunk : chunks_) {
      for (const Pair& p : chunk) {
        while (b < incoming.size() && incoming[b] < p) merged.push_back(incoming[b++]);
        // A pair that is both held and incoming is written once, from the held side.
        if (b < incoming.size() && incoming[b] == p) ++b;
        merged.push_back(p);
      }
    }
    merged.insert(merged.end(), incoming.begin() + static_cast<std::ptrdiff_t>(b), incoming.end());
  }
  // Keys of kPromote holders or more go to postings; the rest stay pairs.
  std::vector<Pair> kept;
  kept.reserve(merged.size());
  for (size_t at = 0; at < merged.size();) {
    size_t end = at + 1;
    const NumKey key = merged[at].key();
    while (end < merged.size() && merged[end].key() == key) ++end;
    // Held and incoming holders count together: two of each make a run of 4, which goes to a
    // posting although neither side reached the limit.
    if (end - at >= kPromote) {
      for (size_t k = at; k < end; ++k) to_postings.emplace_back(key, merged[k].id);
    } else {
      kept.insert(kept.end(), merged.begin() + static_cast<std::ptrdiff_t>(at),
                  merged.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at = end;
  }
  // Postings first: a failure after them leaves promoted holders in both
  // forms (queries stay exact), never in neither.
  postings_.add_batch(to_postings);
  rebuild(kept);
  batch.clear();
}

// Filtering keeps the pairs in order, as rebuild requires. A key in a posting is not moved back to
// pairs here, however few holders it has left.
void NumberElements::keep_only(const Bitmap& keep) {
  postings_.keep_only(keep);
  std::vector<Pair> kept;
  kept.reserve(pairs_);
  for (const std::vector<Pair>& chunk : chunks_)
    for (const Pair& p : chunk)
      if (keep.contains(p.id)) kept.push_back(p);
  rebuild(kept);
}

// Going through add_batch decides the form of each key afresh: a key with five holders in the
// other's posting, two of which pass the filter, arrives as two pairs if it has no posting here.
void NumberElements::merge_from(const NumberElements& other, const Bitmap& filter) {
  Batch batch;
  other.postings_.for_each([&](const Postings::Entry& e) {
    e.ids.for_each([&](uint32_t id) {
      if (filter.contains(id)) batch.emplace_back(e.key, id);
    });
  });
  for (const std::vector<Pair>& chunk : other.chunks_)
    for (const Pair& p : chunk)
      if (filter.contains(p.id)) batch.emplace_back(p.key(), p.id);
  add_batch(batch);
}

bool NumberElements::validate(const char** reason) const {
  if (!postings_.validate(reason)) return false;
  if (firsts_.size() != chunks_.size()) {
    *reason = "element pair directory differs from the chunks";
    return false;
  }
  size_t n = 0;
  const Pair* previous = nullptr;
  size_t run = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    const std::vector<Pair>& chunk = chunks_[c];
    if (chunk.empty() || chunk.size() > kChunk) {
      *reason = "element pair chunk size out of bounds";
      return false;
    }
    if (!(firsts_[c] == chunk.front())) {
      *reason = "element pair directory differs from its chunk's first pair";
      return false;
    }
    for (const Pair& p : chunk) {
      if (previous && !(*previous < p)) {
        *reason = "element pairs not strictly ascending";
        return false;
      }
      // previous carries over from one chunk to the next, so order and run length are also checked
      // across chunk borders. With kPromote at 4 a run of 3 passes and a fourth pair fails.
      run = previous && previous->key() == p.key() ? run + 1 : 1;
      if (run >= kPromote) {
        *reason = "a key of too many holders kept as pairs";
        return false;
      }
      if (postings_.find(p.key())) {
        *reason = "a key both in pairs and in postings";
        return false;
      }
      previous = &p;
      ++n;
    }
  }
  if (n != pairs_) {
    *reason = "element pair count differs from the chunks";
    return false;
  }
  return true;
}

}  // namespace kavrel
