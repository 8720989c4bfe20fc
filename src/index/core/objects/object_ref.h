// SharedPyRef: the engine's opaque handle on one strong Python reference,
// shared by copies.
//
// The engine holds Python objects only through this handle and never touches
// the interpreter: the handle treats the object as an address, and the one
// thing it does with the reference, releasing it, goes through a function the
// binding layer installs (set_reference_release). Taking a new reference
// (borrow) is the binding layer's too, and is defined there. The object's address is kept in
// the handle itself, so reading it touches nothing else. A handle that was
// never copied owns its reference alone and needs no other memory; the first
// copy allocates a count block that the source and every later copy share, so a
// value that stays where it was stored (the usual attribute) costs no heap
// block. Copies may be made and dropped on any thread without the GIL. When
// the last holder goes, the installed release function receives the reference:
// the binding layer's releases it at once if this thread holds the GIL and no
// native lock is being held around it (see DeferDecrefScope), otherwise it
// queues it for the next time a thread enters the module with the GIL. Before
// one is installed (a program without the interpreter holds no object) a
// reference would be left alone.
//
// Any number of threads may copy one handle at once (the first installs the
// count block with a compare-and-swap); as for any object, a handle must not be
// destroyed or assigned while it is being copied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

struct _object;

namespace kavrel::py {

using RawObject = ::_object;

// What releasing the last holder of a reference does. Installed once, before
// any handle holds an object; callable from any thread and must not throw.
using ReferenceRelease = void (*)(RawObject*) noexcept;
void set_reference_release(ReferenceRelease release) noexcept;

class SharedPyRef {
 public:
  SharedPyRef() = default;
  // Steals one strong reference to `obj` (which must not be null).
  static SharedPyRef steal(RawObject* obj) { return SharedPyRef(obj); }
  // Takes a new strong reference; the caller must hold the GIL. Defined by the
  // binding layer.
  static SharedPyRef borrow(RawObject* obj);

  SharedPyRef(const SharedPyRef& other) : obj_(other.obj_) {
    if (!obj_) return;
    Count* count = other.count_.load(std::memory_order_acquire);
    if (!count) {
      auto* fresh = new Count{{2}, obj_};  // the source and this copy
      if (other.count_.compare_exchange_strong(count, fresh, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        count_.store(fresh, std::memory_order_relaxed);
        return;
      }
      delete fresh;  // another copier installed one first: `count` is theirs
    }
    count->holders.fetch_add(1, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
  }
  // Moves need no atomic read-modify-write: a handle being moved from is not
  // being copied (see above).
  SharedPyRef(SharedPyRef&& other) noexcept
      : obj_(std::exchange(other.obj_, nullptr)),
        count_(other.count_.load(std::memory_order_relaxed)) {
    other.count_.store(nullptr, std::memory_order_relaxed);
  }
  SharedPyRef& operator=(SharedPyRef other) noexcept {
    std::swap(obj_, other.obj_);
    Count* mine = count_.load(std::memory_order_relaxed);
    count_.store(other.count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.count_.store(mine, std::memory_order_relaxed);
    return *this;
  }
  ~SharedPyRef() {
    if (obj_) release();
  }

  RawObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // The reference itself when this handle is its only holder: the handle is
  // then empty and the caller owns the reference. Null, leaving the handle as
  // it was, while another holder shares it. (As for destruction, the handle
  // must not be being copied meanwhile.)
  RawObject* release_sole() noexcept;

  // A handle as one word, for stores that keep many (ItemStore): the object's
  // address while the handle is the reference's only holder, else the address
  // of the shared count block (which then also keeps the object's address)
  // with its lowest bit set. An empty handle is 0.
  using Word = uintptr_t;
  // Empties the handle into its word; does not touch the count.
  Word into_word() noexcept;
  // Adopts a word (as into_word() made it) back into a handle.
  static SharedPyRef from_word(Word word) noexcept;
  // The object a word holds (null for 0).
  static RawObject* object_of(Word word) noexcept {
    return word & 1 ? reinterpret_cast<Count*>(word & ~Word{1})->obj
                    : reinterpret_cast<RawObject*>(word);
  }
  // A copy of the handle a word holds, sharing its reference. A sole word is
  // replaced by a shared one first (the count block allocated then); any
  // number of threads may share one word at once. Throws std::bad_alloc,
  // leaving the word as it was.
  static SharedPyRef share(std::atomic<Word>& word);

 private:
  struct Count {
    std::atomic<size_t> holders;
    RawObject* obj = nullptr;  // for words (see Word)
  };

  explicit SharedPyRef(RawObject* obj) : obj_(obj) {}
  SharedPyRef(RawObject* obj, Count* count) : obj_(obj), count_(count) {}
  // Drops this holder; the last one releases the reference.
  void release() noexcept;

  RawObject* obj_ = nullptr;
  // Null while this handle is the only holder of the reference.
  mutable std::atomic<Count*> count_{nullptr};
};

}  // namespace kavrel::py
