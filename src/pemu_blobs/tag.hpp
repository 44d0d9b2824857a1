// Tag names, the persistent references that keep blobs alive, and TempTag, the handle that keeps a blob alive
// while it is held.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "pemu_blobs/hash.hpp"

namespace pemu::blobs {

// A tag name: any bytes, any length; cheap to copy (the bytes are shared).
class Tag {
 public:
  Tag() : bytes_(std::make_shared<const std::string>()) {}
  // The text's UTF-8 bytes.
  explicit Tag(std::string_view text) : bytes_(std::make_shared<const std::string>(text)) {}
  static Tag from_bytes(std::span<const uint8_t> b) {
    return Tag(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(bytes_->data()), bytes_->size()}; }
  // The text in double quotes when the bytes are UTF-8, else lower-case hex without quotes.
  std::string to_string() const;
  // Tag(b"...") with the byte string's escapes.
  std::string debug() const;

  // A counted byte string.
  void encode(base::codec::Writer& w) const { w.bytes(bytes()); }
  static base::codec::Result<Tag> decode(base::codec::Reader& r);

  friend bool operator==(const Tag& a, const Tag& b) { return *a.bytes_ == *b.bytes_; }
  friend auto operator<=>(const Tag& a, const Tag& b) { return *a.bytes_ <=> *b.bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Counts one more holder of a protected value.
class TagCounter {
 public:
  virtual ~TagCounter() = default;
  virtual void on_create(const HashAndFormat& value) = 0;
};

// Releases one holder of a protected value.
class TagDrop {
 public:
  virtual ~TagDrop() = default;
  virtual void on_drop(const HashAndFormat& value) = 0;
};

// Keeps a HashAndFormat protected while it lives: dropping it releases its count through the release link (a
// weak reference that does not keep the counter alive); after `leak` nothing is released.
class TempTag {
 public:
  TempTag(HashAndFormat value, std::weak_ptr<TagDrop> release) : inner_(value), release_(std::move(release)) {}
  // A tag that releases nothing.
  explicit TempTag(HashAndFormat value) : inner_(value) {}
  TempTag(TempTag&& o) noexcept : inner_(o.inner_), release_(std::exchange(o.release_, {})) {}
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { release(); }

  const HashAndFormat& hash_and_format() const { return inner_; }
  const Hash& hash() const { return inner_.hash; }
  BlobFormat format() const { return inner_.format; }
  void leak() { release_.reset(); }
  // "TempTag { inner: (<hex>, Raw) }".
  std::string debug() const { return "TempTag { inner: " + inner_.debug() + " }"; }

 private:
  void release();
  HashAndFormat inner_;
  std::weak_ptr<TagDrop> release_;
};

}  // namespace pemu::blobs
