// SmallString: an immutable UTF-8 string stored inline up to 23 bytes; longer
// strings live in one shared, reference-counted buffer that copies share.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kavrel {

class SmallString {
 public:
  static constexpr size_t kInline = 23;

  SmallString() = default;
  explicit SmallString(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(inline_, s.data(), s.size());
      len_ = static_cast<uint8_t>(s.size());
    } else {
      heap_ = std::make_shared<const std::string>(s);
      len_ = kHeap;
    }
  }

  std::string_view view() const {
    return len_ == kHeap ? std::string_view(*heap_) : std::string_view(inline_, len_);
  }
  size_t size() const { return view().size(); }
  bool is_inline() const { return len_ != kHeap; }
  bool operator==(const SmallString& o) const { return view() == o.view(); }

 private:
  static constexpr uint8_t kHeap = 0xFF;
  char inline_[kInline] = {};
  uint8_t len_ = 0;
  std::shared_ptr<const std::string> heap_;
};

}  // namespace kavrel
