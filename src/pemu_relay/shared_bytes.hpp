// A shared, immutable byte buffer whose slices share one allocation (received frames and their payloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <span>
#include <vector>

namespace pemu::relay {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> v)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(v))),
        data_(owner_->data()),
        size_(owner_->size()) {}
  static SharedBytes copy_from(std::span<const std::uint8_t> s) { return SharedBytes({s.begin(), s.end()}); }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // A view of [offset, offset + len) that shares the storage. requires: offset + len <= size().
  SharedBytes slice(std::size_t offset, std::size_t len) const {
    SharedBytes s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = len;
    return s;
  }
  SharedBytes slice(std::size_t offset) const { return slice(offset, size_ - offset); }

  // Whether the two share one allocation (a slice never copies).
  bool shares_storage_with(const SharedBytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pemu::relay
