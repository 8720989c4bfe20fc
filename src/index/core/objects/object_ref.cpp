// SharedPyRef: the shared count and the installed release.
#include "index/core/objects/object_ref.h"

#include <utility>

namespace kavrel::py {

namespace {
std::atomic<ReferenceRelease> g_release{nullptr};
}  // namespace

void set_reference_release(ReferenceRelease release) noexcept {
  g_release.store(release, std::memory_order_release);
}

RawObject* SharedPyRef::release_sole() noexcept {
  if (Count* count = count_.load(std::memory_order_acquire)) {
    if (count->holders.load(std::memory_order_acquire) != 1) return nullptr;
    delete count;
    count_.store(nullptr, std::memory_order_relaxed);
  }
  return std::exchange(obj_, nullptr);
}

void SharedPyRef::release() noexcept {
  if (Count* count = count_.load(std::memory_order_acquire)) {
    if (count->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete count;
  }
  if (ReferenceRelease release = g_release.load(std::memory_order_acquire)) release(obj_);
}

}  // namespace kavrel::py
