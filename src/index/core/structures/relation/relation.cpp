// Relation: a linear-probing table of children (backward-shift deletion, so no
// tombstones), each with its holder set in the smallest of three forms.
#include "index/core/structures/relation/relation.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace kavrel {

namespace {
uint32_t* new_array(uint32_t capacity) {
  auto* a = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (size_t(capacity) + 1)));
  if (!a) throw std::bad_alloc();
  a[0] = capacity;
  return a;
}
}  // namespace

Relation::Relation(Relation&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      count_(std::exchange(other.count_, 0)),
      links_(std::exchange(other.links_, 0)) {}

Relation& Relation::operator=(Relation&& other) noexcept {
  if (this != &other) {
    this->~Relation();
    new (this) Relation(std::move(other));
  }
  return *this;
}

Relation::~Relation() {
  for (size_t i = 0; i < capacity_; ++i)
    if (slots_[i].size) free_set(slots_[i]);
  std::free(slots_);
}

void Relation::free_set(Slot& s) noexcept {
  if (s.size > kArrayMax) {
    delete s.big;
  } else if (s.size >= 2) {
    std::free(s.many);
  }
}

size_t Relation::home(uint32_t child) const {
  // Fibonacci hashing: identifiers are dense, the multiply spreads runs.
  return static_cast<size_t>((uint64_t(child) * 0x9E3779B97F4A7C15ull) >> 32) & (capacity_ - 1);
}

const Relation::Slot* Relation::find(uint32_t child) const {
  if (count_ == 0) return nullptr;
  for (size_t i = home(child);; i = (i + 1) & (capacity_ - 1)) {
    const Slot& s = slots_[i];
    if (s.size == 0) return nullptr;
    if (s.child == child) return &s;
  }
}

void Relation::grow() {
  const size_t capacity = capacity_ ? capacity_ * 2 : 8;
  auto* fresh = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
  if (!fresh) throw std::bad_alloc();
  Slot* old = std::exchange(slots_, fresh);
  const size_t old_capacity = std::exchange(capacity_, capacity);
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].size == 0) continue;
    size_t j = home(old[i].child);
    while (slots_[j].size != 0) j = (j + 1) & (capacity_ - 1);
    slots_[j] = old[i];
  }
  std::free(old);
}

bool Relation::link(uint32_t child, uint32_t holder) {
  if (Slot* s = find(child)) {
    if (s->size == 1) {
      if (s->one == holder) return false;
      uint32_t* a = new_array(2);
      a[1] = std::min(s->one, holder);
      a[2] = std::max(s->one, holder);
      s->many = a;
      s->size = 2;
    } else if (s->size <= kArrayMax) {
      uint32_t* begin = s->many + 1;
      uint32_t* end = begin + s->size;
      uint32_t* at = std::lower_bound(begin, end, holder);
      if (at != end && *at == holder) return false;
      if (s->size == kArrayMax) {
        auto* b = new Bitmap();
        try {
          b->add_many(begin, s->size);
          b->add(holder);
        } catch (...) {
          delete b;
          throw;
        }
        std::free(s->many);
        s->big = b;
      } else {
        if (s->size == s->many[0]) {
          const ptrdiff_t offset = at - begin;
          auto* a = static_cast<uint32_t*>(
              std::realloc(s->many, sizeof(uint32_t) * (size_t(s->size) * 2 + 1)));
          if (!a) throw std::bad_alloc();
          a[0] = s->size * 2;
          at = a + 1 + offset;
          s->many = a;
          end = a + 1 + s->size;
        }
        std::move_backward(at, end, end + 1);
        *at = holder;
      }
      ++s->size;
    } else {
      if (!s->big->add_checked(holder)) return false;
      ++s->size;
    }
    ++links_;
    return true;
  }
  if ((count_ + 1) * 8 > capacity_ * 7) grow();
  size_t i = home(child);
  while (slots_[i].size != 0) i = (i + 1) & (capacity_ - 1);
  slots_[i].child = child;
  slots_[i].size = 1;
  slots_[i].one = holder;
  ++count_;
  ++links_;
  return true;
}

void Relation::erase_slot(Slot* s) noexcept {
  // Backward shift: every later slot of the probe run that may live in the
  // hole moves into it, so lookups never meet a gap inside their run.
  size_t hole = static_cast<size_t>(s - slots_);
  slots_[hole].size = 0;
  for (size_t i = (hole + 1) & (capacity_ - 1); slots_[i].size != 0;
       i = (i + 1) & (capacity_ - 1)) {
    const size_t h = home(slots_[i].child);
    // Slot i may move to the hole when its home is not in (hole, i].
    const bool between = hole <= i ? (h > hole && h <= i) : (h > hole || h <= i);
    if (between) continue;
    slots_[hole] = slots_[i];
    slots_[i].size = 0;
    hole = i;
  }
  --count_;
}

bool Relation::unlink(uint32_t child, uint32_t holder) {
  Slot* s = find(child);
  if (!s) return false;
  if (s->size == 1) {
    if (s->one != holder) return false;
    erase_slot(s);
  } else if (s->size <= kArrayMax) {
    uint32_t* begin = s->many + 1;
    uint32_t* end = begin + s->size;
    uint32_t* at = std::lower_bound(begin, end, holder);
    if (at == end || *at != holder) return false;
    std::move(at + 1, end, at);
    if (--s->size == 1) {
      uint32_t last = s->many[1];
      std::free(s->many);
      s->one = last;
    } else if (s->size * 4 <= s->many[0] && s->many[0] > 4) {
      // A quarter full: halve, so memory follows the holders after removals.
      auto* a = static_cast<uint32_t*>(
          std::realloc(s->many, sizeof(uint32_t) * (size_t(s->many[0]) / 2 + 1)));
      if (a) {
        a[0] /= 2;
        s->many = a;
      }
    }
  } else {
    if (!s->big->contains(holder)) return false;
    if (s->size - 1 == kArrayMax) {
      // Back to an array: a set that shrank keeps no bitmap it no longer needs.
      uint32_t* a = new_array(kArrayMax);
      Bitmap* b = s->big;
      size_t n = 0;
      b->for_each([&](uint32_t h) {
        if (h != holder) a[1 + n++] = h;
      });
      delete b;
      s->many = a;
    } else {
      s->big->remove(holder);
    }
    --s->size;
  }
  --links_;
  return true;
}

bool Relation::has_link(uint32_t child, uint32_t holder) const {
  const Slot* s = find(child);
  if (!s) return false;
  if (s->size == 1) return s->one == holder;
  if (s->size <= kArrayMax) return std::binary_search(s->many + 1, s->many + 1 + s->size, holder);
  return s->big->contains(holder);
}

namespace {
// A set of identifiers as bits, growing to the largest one marked, turned into
// a Bitmap a container at a time: for the large unions of holder sets, where
// adding identifiers one by one (or sorting them) would cost a search each.
class DenseMarks {
 public:
  void mark(uint32_t id) {
    const size_t word = id >> 6;
    if (word >= words_.size()) {
      const size_t containers = word / BitmapWordsBuilder::kWords + 1;
      words_.resize(containers * BitmapWordsBuilder::kWords, 0);
    }
    words_[word] |= uint64_t(1) << (id & 63);
  }
  bool test(uint32_t id) const {
    const size_t word = id >> 6;
    return word < words_.size() && ((words_[word] >> (id & 63)) & 1) != 0;
  }
  Bitmap build() const {
    BitmapWordsBuilder builder;
    for (size_t key = 0; key * BitmapWordsBuilder::kWords < words_.size(); ++key)
      builder.add_container(static_cast<uint16_t>(key), &words_[key * BitmapWordsBuilder::kWords]);
    return builder.build();
  }

 private:
  std::vector<uint64_t> words_;
};

// Dense marks pay for themselves past this many holders, and while the
// identifiers stay below this bound (the marks cost a bit per identifier up to
// the largest).
constexpr size_t kMarkFrom = 4096;
constexpr uint32_t kMarkBelow = 1u << 26;
}  // namespace

Bitmap Relation::holders_of(const Bitmap& children) const {
  Bitmap result;
  if (count_ == 0 || children.is_empty()) return result;
  // Probing costs a cache miss per child; a pass over the table reads it in
  // order, so it wins once the children are more than a small share of it.
  // Either way the holder arrays are asked for a few slots ahead, so that
  // their misses overlap.
  constexpr size_t kAhead = 8;
  std::vector<const Slot*> hits;
  if (children.cardinality() * 8 <= capacity_) {
    hits.reserve(children.cardinality());
    children.for_each([&](uint32_t c) {
      if (const Slot* s = find(c)) hits.push_back(s);
    });
  } else {
    // The children as bits, so that each slot's test is one load.
    DenseMarks wanted;
    const bool dense = children.maximum().value_or(0) < kMarkBelow;
    if (dense) children.for_each([&](uint32_t c) { wanted.mark(c); });
    for (size_t i = 0; i < capacity_; ++i) {
      const Slot& s = slots_[i];
      if (s.size == 0) continue;
      if (dense ? wanted.test(s.child) : children.contains(s.child)) hits.push_back(&s);
    }
  }
  size_t total = 0;
  for (const Slot* s : hits) {
    if (s->size > kArrayMax) {
      result.or_inplace(*s->big);
      continue;
    }
    total += s->size;
  }
  std::vector<uint32_t> found;
  DenseMarks marks;
  const bool mark = total >= kMarkFrom;
  if (!mark) found.reserve(total);
  auto add = [&](uint32_t h) {
    if (mark && h < kMarkBelow) {
      marks.mark(h);
    } else {
      found.push_back(h);
    }
  };
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i + kAhead < hits.size() && hits[i + kAhead]->size >= 2 &&
        hits[i + kAhead]->size <= kArrayMax)
      __builtin_prefetch(hits[i + kAhead]->many);
    const Slot& s = *hits[i];
    if (s.size == 1) {
      add(s.one);
    } else if (s.size <= kArrayMax) {
      for (uint32_t k = 0; k < s.size; ++k) add(s.many[1 + k]);
    }
  }
  if (mark) result.or_inplace(marks.build());
  result.add_unsorted(found);
  return result;
}

Bitmap Relation::children() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (size_t i = 0; i < capacity_; ++i)
    if (slots_[i].size) out.push_back(slots_[i].child);
  Bitmap result;
  result.add_unsorted(out);
  return result;
}

void Relation::keep_only(const Bitmap& keep) {
  // Rebuilt into a fresh relation: filtering in place would move slots under
  // the walk.
  Relation kept;
  for (size_t i = 0; i < capacity_; ++i) {
    const Slot& s = slots_[i];
    if (s.size == 0 || !keep.contains(s.child)) continue;
    for_each_holder(s, [&](uint32_t h) {
      if (keep.contains(h)) kept.link(s.child, h);
    });
  }
  *this = std::move(kept);
}

size_t Relation::memory_bytes() const {
  size_t bytes = capacity_ * sizeof(Slot);
  for (size_t i = 0; i < capacity_; ++i) {
    const Slot& s = slots_[i];
    if (s.size >= 2 && s.size <= kArrayMax) bytes += sizeof(uint32_t) * (size_t(s.many[0]) + 1);
    if (s.size > kArrayMax) bytes += sizeof(Bitmap) + 2 * s.size;
  }
  return bytes;
}

bool Relation::validate(const char** reason) const {
  size_t count = 0;
  uint64_t links = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    const Slot& s = slots_[i];
    if (s.size == 0) continue;
    ++count;
    links += s.size;
    if (find(s.child) != &s) {
      *reason = "a relation child not found where it is stored (or stored twice)";
      return false;
    }
    if (s.size >= 2 && s.size <= kArrayMax) {
      if (s.many[0] < s.size) {
        *reason = "a relation holder array over its capacity";
        return false;
      }
      for (uint32_t k = 1; k < s.size; ++k) {
        if (s.many[k] >= s.many[k + 1]) {
          *reason = "a relation holder array not strictly ascending";
          return false;
        }
      }
    }
    if (s.size > kArrayMax && s.big->cardinality() != s.size) {
      *reason = "a relation holder bitmap of another size than counted";
      return false;
    }
  }
  if (count != count_ || links != links_) {
    *reason = "relation counts differ from the table";
    return false;
  }
  return true;
}

}  // namespace kavrel
