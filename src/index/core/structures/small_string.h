// SmallString: an immutable UTF-8 string in 24 bytes.
//
// Up to 23 bytes are stored inline; longer strings live in one heap buffer
// with an atomic reference count, shared by every copy (copies never copy the
// bytes and may be made and dropped from any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace kavrel {

class SmallString {
 public:
  static constexpr size_t kInline = 23;

  SmallString() { buf_[kInline] = 0; }
  explicit SmallString(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(buf_, s.data(), s.size());
      buf_[kInline] = static_cast<char>(s.size());
    } else {
      void* mem = std::malloc(sizeof(Heap) + s.size());
      if (!mem) throw std::bad_alloc();
      Heap* heap = new (mem) Heap{{1}, s.size()};
      std::memcpy(heap->bytes(), s.data(), s.size());
      std::memcpy(buf_, &heap, sizeof heap);
      buf_[kInline] = static_cast<char>(kHeap);
    }
  }
  SmallString(const SmallString& other) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    if (!is_inline()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SmallString(SmallString&& other) noexcept {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    other.buf_[kInline] = 0;
  }
  SmallString& operator=(SmallString other) noexcept {
    char tmp[sizeof buf_];
    std::memcpy(tmp, buf_, sizeof buf_);
    std::memcpy(buf_, other.buf_, sizeof buf_);
    std::memcpy(other.buf_, tmp, sizeof buf_);
    return *this;
  }
  ~SmallString() {
    if (!is_inline()) {
      Heap* h = heap();
      if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->~Heap();
        std::free(h);
      }
    }
  }

  std::string_view view() const {
    if (!is_inline()) return std::string_view(heap()->bytes(), heap()->len);
    return std::string_view(buf_, static_cast<uint8_t>(buf_[kInline]));
  }
  size_t size() const { return view().size(); }
  bool is_inline() const { return static_cast<uint8_t>(buf_[kInline]) != kHeap; }
  bool operator==(const SmallString& o) const { return view() == o.view(); }

 private:
  struct Heap {
    std::atomic<size_t> refs;
    size_t len;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr uint8_t kHeap = 0xFF;

  Heap* heap() const {
    Heap* h;
    std::memcpy(&h, buf_, sizeof h);
    return h;
  }

  // Inline: bytes [0, 23) hold the text and byte 23 its length. Heap: bytes
  // [0, 8) hold the buffer's address and byte 23 is kHeap.
  alignas(8) char buf_[kInline + 1];
};

static_assert(sizeof(SmallString) == 24);

}  // namespace kavrel
