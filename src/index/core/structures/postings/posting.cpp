// Posting: form changes between inline, array and bitmap.
#include "index/core/structures/postings/posting.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
uint32_t* new_array(uint32_t cap) {
  return new uint32_t[cap];
}
// The array room kept for `count` identifiers after shrinking.
uint32_t shrunk_cap(uint32_t count) {
  return std::max(Posting::kMinCap, count * 2);
}
}  // namespace

Posting::Posting(const Posting& other) : count_(other.count_), cap_(other.cap_) {
  if (cap_ == 0) {
    single_ = other.single_;
  } else if (cap_ == kLarge) {
    large_ = new Bitmap(*other.large_);
  } else {
    small_ = new_array(cap_);
    std::memcpy(small_, other.small_, count_ * sizeof(uint32_t));
  }
}

Posting& Posting::operator=(const Posting& other) {
  if (this != &other) {
    Posting copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Posting& Posting::operator=(Posting&& other) noexcept {
  if (this != &other) {
    release();
    new (this) Posting(std::move(other));
  }
  return *this;
}

void Posting::release() {
  if (cap_ == kLarge) {
    delete large_;
  } else if (cap_ != 0) {
    delete[] small_;
  }
  count_ = 0;
  cap_ = 0;
  single_ = 0;
}

void Posting::add(uint32_t id) {
  if (cap_ == 0) {
    if (count_ == 0) {
      single_ = id;
      count_ = 1;
      return;
    }
    if (single_ == id) return;
    uint32_t* a = new_array(kMinCap);
    a[0] = std::min(single_, id);
    a[1] = std::max(single_, id);
    small_ = a;
    cap_ = kMinCap;
    count_ = 2;
    return;
  }
  if (cap_ == kLarge) {
    if (large_->add_checked(id)) ++count_;
    return;
  }
  uint32_t* end = small_ + count_;
  uint32_t* p = std::lower_bound(small_, end, id);
  if (p != end && *p == id) return;
  if (count_ == cap_) {
    if (cap_ >= kSmallMax) {
      become_large();
      large_->add(id);
      ++count_;
      return;
    }
    const size_t at = static_cast<size_t>(p - small_);
    // Capped: an array shrunk from a bitmap has a capacity that doubles past
    // kSmallMax otherwise.
    const uint32_t cap = std::min(cap_ * 2, kSmallMax);
    uint32_t* grown = new_array(cap);
    std::memcpy(grown, small_, count_ * sizeof(uint32_t));
    delete[] small_;
    small_ = grown;
    cap_ = cap;
    end = small_ + count_;
    p = small_ + at;
  }
  std::memmove(p + 1, p, static_cast<size_t>(end - p) * sizeof(uint32_t));
  *p = id;
  ++count_;
}

void Posting::remove(uint32_t id) {
  if (count_ == 0) return;
  if (cap_ == 0) {
    if (single_ == id) {
      count_ = 0;
      single_ = 0;
    }
    return;
  }
  if (cap_ == kLarge) {
    if (!large_->remove_checked(id)) return;
    --count_;
    if (count_ <= kSmallMax / 4) become_small();
    return;
  }
  uint32_t* end = small_ + count_;
  uint32_t* p = std::lower_bound(small_, end, id);
  if (p == end || *p != id) return;
  std::memmove(p, p + 1, static_cast<size_t>(end - p - 1) * sizeof(uint32_t));
  --count_;
  if (count_ == 1) {
    const uint32_t last = small_[0];
    delete[] small_;
    cap_ = 0;
    single_ = last;
  } else if (count_ * 4 <= cap_) {
    shrink_array();
  }
}

void Posting::shrink_array() noexcept {
  const uint32_t cap = shrunk_cap(count_);
  if (cap >= cap_) return;
  uint32_t* a = new (std::nothrow) uint32_t[cap];
  if (!a) return;
  std::memcpy(a, small_, count_ * sizeof(uint32_t));
  delete[] small_;
  small_ = a;
  cap_ = cap;
}

void Posting::become_large() {
  auto* b = new Bitmap(Bitmap::from_ids(small_, count_));
  delete[] small_;
  large_ = b;
  cap_ = kLarge;
}

void Posting::become_small() {
  // count_ <= kSmallMax / 4 here.
  Bitmap* b = large_;
  if (count_ <= 1) {
    const uint32_t v = count_ == 1 ? *b->maximum() : 0;
    delete b;
    cap_ = 0;
    single_ = v;
    return;
  }
  const uint32_t cap = shrunk_cap(count_);
  uint32_t* a = new_array(cap);
  uint32_t n = 0;
  b->for_each([&](uint32_t v) { a[n++] = v; });
  delete b;
  small_ = a;
  cap_ = cap;
}

bool Posting::contains(uint32_t id) const {
  if (count_ == 0) return false;
  if (cap_ == 0) return single_ == id;
  if (cap_ == kLarge) return large_->contains(id);
  return std::binary_search(small_, small_ + count_, id);
}

Bitmap Posting::to_bitmap() const {
  if (count_ == 0) return Bitmap();
  if (cap_ == 0) return Bitmap{single_};
  if (cap_ == kLarge) return *large_;
  return Bitmap::from_ids(small_, count_);
}

uint64_t Posting::and_cardinality(const Bitmap& base) const {
  if (count_ == 0) return 0;
  if (cap_ == kLarge) return base.spans(*large_) ? count_ : large_->and_cardinality(base);
  const uint32_t first = cap_ == 0 ? single_ : small_[0];
  const uint32_t last = cap_ == 0 ? single_ : small_[count_ - 1];
  if (base.spans_range(first, last)) return count_;
  uint64_t n = 0;
  for_each([&](uint32_t id) { n += base.contains(id) ? 1 : 0; });
  return n;
}

Bitmap Posting::and_of(const Bitmap& base) const {
  if (count_ == 0) return Bitmap();
  // A base without gaps around the identifiers (an index's own objects, added
  // in order) holds them all: a copy costs less than an intersection.
  if (cap_ == kLarge) return base.spans(*large_) ? *large_ : Bitmap::and_of(*large_, base);
  const uint32_t first = cap_ == 0 ? single_ : small_[0];
  const uint32_t last = cap_ == 0 ? single_ : small_[count_ - 1];
  if (base.spans_range(first, last)) return to_bitmap();
  Bitmap out;
  for_each([&](uint32_t id) {
    if (base.contains(id)) out.add(id);
  });
  return out;
}

bool Posting::merges_whole() const {
  return cap_ == kLarge &&
         (count_ >= kUnionMin || count_ >= uint64_t{kWholeDensity} * large_->container_count());
}

void Posting::collect_into(std::vector<const Bitmap*>& whole,
                           std::vector<uint32_t>& pending) const {
  if (count_ == 0) return;
  if (cap_ == 0) {
    pending.push_back(single_);
  } else if (merges_whole()) {
    whole.push_back(&*large_);
  } else if (cap_ == kLarge) {
    const size_t at = pending.size();
    pending.resize(at + count_);
    large_->copy_to(pending.data() + at);
  } else {
    pending.insert(pending.end(), small_, small_ + count_);
  }
}

void Posting::keep_only(const Bitmap& keep) {
  if (count_ == 0) return;
  if (cap_ == 0) {
    if (!keep.contains(single_)) {
      count_ = 0;
      single_ = 0;
    }
    return;
  }
  if (cap_ == kLarge) {
    large_->and_inplace(keep);
    count_ = static_cast<uint32_t>(large_->cardinality());
    if (count_ <= kSmallMax / 4) become_small();
    return;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < count_; ++i)
    if (keep.contains(small_[i])) small_[n++] = small_[i];
  count_ = n;
  if (count_ <= 1) {
    const uint32_t v = count_ == 1 ? small_[0] : 0;
    delete[] small_;
    cap_ = 0;
    single_ = v;
  } else if (count_ * 4 <= cap_) {
    shrink_array();
  }
}

bool Posting::validate(const char** reason) const {
  if (cap_ == 0) {
    if (count_ > 1) {
      *reason = "inline posting with more than one identifier";
      return false;
    }
    return true;
  }
  if (cap_ == kLarge) {
    if (large_->cardinality() != count_) {
      *reason = "bitmap posting count differs from its cardinality";
      return false;
    }
    if (count_ <= kSmallMax / 4) {
      *reason = "bitmap posting small enough for an array";
      return false;
    }
    return true;
  }
  if (count_ < 2 || count_ > cap_ || cap_ > kSmallMax || cap_ < kMinCap) {
    *reason = "array posting size out of its bounds";
    return false;
  }
  if (cap_ > kMinCap && count_ * 4 <= cap_) {
    *reason = "array posting room more than four times its identifiers";
    return false;
  }
  for (uint32_t i = 1; i < count_; ++i) {
    if (small_[i - 1] >= small_[i]) {
      *reason = "array posting not strictly ascending";
      return false;
    }
  }
  return true;
}

}  // namespace kavrel
