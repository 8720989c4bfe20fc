// SharedPyRef: the shared count and the installed release.
#include "index/core/objects/object_ref.h"

#include <utility>

namespace kavrel::py {

namespace {
std::atomic<ReferenceRelease> g_release{nullptr};
}  // namespace

// The release store pairs with the acquire load in release(), so a thread that sees the function
// also sees whatever was set up before it was installed.
void set_reference_release(ReferenceRelease release) noexcept {
  g_release.store(release, std::memory_order_release);
}

RawObject* SharedPyRef::release_sole() noexcept {
  if (Count* count = count_.load(std::memory_order_acquire)) {
    // Acquire pairs with the decrement in release(): once 1 is read, the former holders' work is
    // visible here and the block can be deleted without another decrement.
    if (count->holders.load(std::memory_order_acquire) != 1) return nullptr;
    delete count;
    count_.store(nullptr, std::memory_order_relaxed);
  }
  return std::exchange(obj_, nullptr);
}

SharedPyRef::Word SharedPyRef::into_word() noexcept {
  RawObject* obj = std::exchange(obj_, nullptr);
  Count* count = count_.exchange(nullptr, std::memory_order_relaxed);
  if (!obj) return 0;
  // The block's alignment leaves its lowest bit free for the tag: a block at 0x1000 becomes
  // 0x1001. This handle's share of the count passes to the word.
  return count ? reinterpret_cast<Word>(count) | 1 : reinterpret_cast<Word>(obj);
}

SharedPyRef SharedPyRef::from_word(Word word) noexcept {
  if (!(word & 1)) return SharedPyRef(reinterpret_cast<RawObject*>(word));
  auto* count = reinterpret_cast<Count*>(word & ~Word{1});
  return SharedPyRef(count->obj, count);
}

SharedPyRef SharedPyRef::share(std::atomic<Word>& word) {
  Word w = word.load(std::memory_order_acquire);
  if (!w) return SharedPyRef();
  if (!(w & 1)) {
    // The count starts at 1 for the word itself; the increment below adds the returned handle,
    // making 2.
    auto* fresh = new Count{{1}, reinterpret_cast<RawObject*>(w)};  // the word's share
    const Word shared = reinterpret_cast<Word>(fresh) | 1;
    // On failure `w` is reloaded with the winner's tagged word, and acquire makes that block's
    // contents readable.
    if (word.compare_exchange_strong(w, shared, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      w = shared;
    } else {
      delete fresh;  // another sharer installed one first: `w` is theirs
    }
  }
  auto* count = reinterpret_cast<Count*>(w & ~Word{1});
  count->holders.fetch_add(1, std::memory_order_relaxed);
  return SharedPyRef(count->obj, count);
}

void SharedPyRef::release() noexcept {
  if (Count* count = count_.load(std::memory_order_acquire)) {
    if (count->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete count;
  }
  if (ReferenceRelease release = g_release.load(std::memory_order_acquire)) release(obj_);
}

}  // namespace kavrel::py
