// Containers for secret bytes: zeroed when released, never formatted, compared in constant time.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Overwrites memory with zeros in a way the optimiser may not remove.
inline void secure_zero(std::span<uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Constant-time equality of two byte strings of the same length (false for different lengths).
inline bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Overwrites a string's whole buffer, its spare capacity too, with zeros and empties it: for plaintext that an
// interface keeps in ordinary strings.
inline void secure_clear(std::string& s) {
  s.resize(s.capacity());
  secure_zero({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.clear();
}

// N secret bytes. There is deliberately no stream or format support.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
  SecretArray(const SecretArray& o) : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretArray() { secure_zero(bytes_); }

  std::span<const uint8_t, N> bytes() const { return bytes_; }
  std::span<uint8_t, N> mutable_bytes() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr size_t size() { return N; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) { return ct_equal(a.bytes_, b.bytes_); }

 private:
  std::array<uint8_t, N> bytes_;
};

// A secret byte string of any length; zeroed over its whole capacity when released or shrunk away.
class SecretVec {
 public:
  SecretVec() = default;
  explicit SecretVec(size_t n) : bytes_(n, 0) {}
  explicit SecretVec(std::span<const uint8_t> from) : bytes_(from.begin(), from.end()) {}
  SecretVec(const SecretVec& o) : bytes_(o.bytes_) {}
  SecretVec(SecretVec&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretVec& operator=(const SecretVec& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretVec& operator=(SecretVec&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  ~SecretVec() { wipe(); }

  // Takes over a plain vector's buffer; the caller no longer owns it.
  static SecretVec adopt(std::vector<uint8_t>&& v) {
    SecretVec s;
    s.bytes_ = std::move(v);
    return s;
  }

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<uint8_t> mutable_bytes() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Changes the length; a growth that moves the buffer first wipes the old one.
  void resize(size_t n) {
    reserve(n);
    if (n < bytes_.size()) secure_zero(std::span(bytes_).subspan(n));
    bytes_.resize(n, 0);
  }
  // Makes room for n bytes without writing them; a move of the buffer wipes the old one.
  void reserve(size_t n) {
    if (n <= bytes_.capacity()) return;
    std::vector<uint8_t> bigger;
    bigger.reserve(n);
    bigger.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(bigger);
  }
  size_t capacity() const { return bytes_.capacity(); }
  // Appends bytes; within the reserved capacity nothing moves, beyond it the old buffer is wiped.
  void append(std::span<const uint8_t> more) {
    const size_t need = bytes_.size() + more.size();
    if (need > bytes_.capacity()) reserve(std::max(need, 2 * bytes_.capacity()));
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }

  friend bool operator==(const SecretVec& a, const SecretVec& b) { return ct_equal(a.bytes_, b.bytes_); }
  friend bool operator==(const SecretVec& a, std::span<const uint8_t> b) { return ct_equal(a.bytes_, b); }

 private:
  void wipe() {
    if (bytes_.capacity()) sodium_memzero(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  std::vector<uint8_t> bytes_;
};

// Secret text, such as a recovery card or a decrypted name: the bytes of a SecretVec seen as characters, zeroed
// when released. No formatter; compared in constant time.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text)
      : bytes_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {}
  // Takes over the bytes; no copy is made.
  explicit SecretString(SecretVec bytes) : bytes_(std::move(bytes)) {}

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::span<const uint8_t> bytes() const { return bytes_.bytes(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.bytes_ == b.bytes_; }
  friend bool operator==(const SecretString& a, std::string_view b) {
    return ct_equal(a.bytes(), {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  }

 private:
  SecretVec bytes_;
};

}  // namespace base
