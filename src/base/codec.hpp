// The compact serialisation: fields in order, LEB128 varints, raw single bytes, counted byte strings and
// sequences, variant indices, raw fixed arrays. Decoding is strict and checks every length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::codec {

enum class CodecErrorKind {
  UnexpectedEnd,
  VarintOverlong,
  VarintOverflow,
  LengthTooLarge,
  BadVariant,
  BadOption,
  TrailingBytes,
  // A field decoded but its value fails the type's own check (e.g. bytes that are no curve point).
  InvalidValue,
};
std::string_view describe(CodecErrorKind kind);
struct CodecError : Error<CodecErrorKind> {
  using Error::Error;
  using enum CodecErrorKind;
};

template <class T>
using Result = std::expected<T, CodecError>;

// Appends encoded fields to a byte vector, or only counts them.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<uint8_t>& out) : out_(&out) {}
  // A writer that keeps nothing and counts the bytes the same calls would write: the exact size of a buffer
  // that must never grow, such as one that will hold a secret (a growth leaves the old copy in freed memory).
  static Writer counter() {
    Writer w;
    w.counting_ = true;
    return w;
  }

  Writer& varint(uint64_t v);
  Writer& byte(uint8_t b) {
    if (counting_)
      ++counted_;
    else
      buf().push_back(b);
    return *this;
  }
  // A byte string: varint count, then the bytes.
  Writer& bytes(std::span<const uint8_t> b);
  Writer& str(std::string_view s) {
    return bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // Fixed-size data written raw.
  Writer& raw(std::span<const uint8_t> b);
  Writer& variant(uint64_t index) { return varint(index); }
  Writer& boolean(bool b) { return byte(b ? 1 : 0); }

  std::vector<uint8_t>& buf() { return out_ ? *out_ : own_; }
  std::vector<uint8_t> take() { return std::move(buf()); }
  // The bytes counted so far by a counter().
  size_t counted() const { return counted_; }

 private:
  std::vector<uint8_t>* out_ = nullptr;
  std::vector<uint8_t> own_;
  bool counting_ = false;
  size_t counted_ = 0;
};

// Reads encoded fields from borrowed bytes; every read is checked against what remains.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  Result<uint64_t> varint();
  // A varint that must fit in 32 bits.
  Result<uint32_t> varint32();
  // A varint that must fit in 16 bits: at most three bytes, the third at most 3 and without a continuation bit.
  // Stops reading at the first byte that shows the value too large.
  Result<uint16_t> varint16();
  Result<uint8_t> byte();
  // A counted byte string, borrowed from the input.
  Result<std::span<const uint8_t>> bytes();
  // A counted byte string whose count must be at most max_len.
  Result<std::span<const uint8_t>> bytes(size_t max_len);
  Result<std::span<const uint8_t>> raw(size_t n);
  template <size_t N>
  Result<std::array<uint8_t, N>> array() {
    auto s = raw(N);
    if (!s) return std::unexpected(s.error());
    std::array<uint8_t, N> a;
    std::copy(s->begin(), s->end(), a.begin());
    return a;
  }
  // A variant index below count.
  Result<uint64_t> variant(uint64_t count);
  // A presence flag of an optional value: 0 or 1.
  Result<bool> boolean();
  // A sequence count: each element takes at least min_element_size bytes, so a count beyond what the input can
  // hold is refused before anything is allocated.
  Result<size_t> count(size_t min_element_size = 1);

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  // Succeeds only when the whole input was consumed.
  Result<void> finish() const;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// LEB128 of v, standalone.
void put_varint(std::vector<uint8_t>& out, uint64_t v);
size_t varint_size(uint64_t v);

}  // namespace base::codec
