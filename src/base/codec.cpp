// The compact serialisation.
#include "base/codec.hpp"

#include <limits>

namespace base::codec {

// Writer turns fields into bytes or merely counts them, and Reader takes them back from a borrowed
// span by moving one position forward. On both sides the composite fields are built from varint,
// raw and byte, so counting mode and bounds checks live in those few places. Errors come back as
// values, and a failed read may leave the position after the bytes it has already consumed. The
// caller reads fields in the order they were written and calls finish to refuse leftovers.
std::string_view describe(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd: return "unexpected end of input";
    case CodecErrorKind::VarintOverlong: return "variable-length integer is not in its shortest form";
    case CodecErrorKind::VarintOverflow: return "variable-length integer is too large";
    case CodecErrorKind::LengthTooLarge: return "length exceeds the remaining input";
    case CodecErrorKind::BadVariant: return "unknown variant index";
    case CodecErrorKind::BadOption: return "invalid presence flag";
    case CodecErrorKind::TrailingBytes: return "unexpected bytes after the last field";
    case CodecErrorKind::InvalidValue: return "invalid value";
  }
  return "invalid encoding";
}

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last. 300
// becomes 0xac, 0x02: the low group 44 with the flag, then 2. Zero still takes one byte.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Writer& Writer::varint(uint64_t v) {
  if (counting_)
    counted_ += varint_size(v);
  else
    put_varint(buf(), v);
  return *this;
}

// Needs no counting branch of its own, since varint and raw each handle that mode.
Writer& Writer::bytes(std::span<const uint8_t> b) {
  varint(b.size());
  return raw(b);
}

Writer& Writer::raw(std::span<const uint8_t> b) {
  if (counting_)
    counted_ += b.size();
  else
    buf().insert(buf().end(), b.begin(), b.end());
  return *this;
}

Result<uint64_t> Reader::varint() {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (pos_ >= in_.size()) return std::unexpected(CodecError::UnexpectedEnd);
    uint8_t b = in_[pos_++];
    uint64_t group = b & 0x7f;
    // Nine bytes have filled 63 bits, so the tenth may add only bit 63. Without this test the
    // shift would silently drop the higher bits.
    if (shift == 63 && group > 1) return std::unexpected(CodecError::VarintOverflow);
    v |= group << shift;
    if (!(b & 0x80)) {
      // A final zero group after the first byte means a shorter form existed.
      if (shift > 0 && group == 0) return std::unexpected(CodecError::VarintOverlong);
      return v;
    }
    // A tenth byte that announces an eleventh is refused here, which also keeps the shift below
    // 64.
    if (shift == 63) return std::unexpected(CodecError::VarintOverflow);
  }
}

Result<uint32_t> Reader::varint32() {
  auto v = varint();
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<uint32_t>::max()) return std::unexpected(CodecError::VarintOverflow);
  return static_cast<uint32_t>(*v);
}

Result<uint16_t> Reader::varint16() {
  uint32_t v = 0;
  for (unsigned i = 0; i < 3; ++i) {
    if (pos_ >= in_.size()) return std::unexpected(CodecError::UnexpectedEnd);
    uint8_t b = in_[pos_++];
    uint32_t group = b & 0x7f;
    // Two bytes supply 14 bits, leaving two for the third. Comparing b rather than group also
    // refuses a continuation bit.
    if (i == 2 && b > 3) return std::unexpected(CodecError::VarintOverflow);
    v |= group << (7 * i);
    if (!(b & 0x80)) {
      if (i > 0 && group == 0) return std::unexpected(CodecError::VarintOverlong);
      return static_cast<uint16_t>(v);
    }
  }
  return std::unexpected(CodecError::VarintOverflow);  // not reached: the third byte ends or fails above
}

Result<uint8_t> Reader::byte() {
  if (pos_ >= in_.size()) return std::unexpected(CodecError::UnexpectedEnd);
  return in_[pos_++];
}

Result<std::span<const uint8_t>> Reader::raw(size_t n) {
  // Comparing with what remains, instead of adding n to pos_, cannot overflow. A refusal consumes
  // nothing.
  if (n > remaining()) return std::unexpected(CodecError::UnexpectedEnd);
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::span<const uint8_t>> Reader::bytes() {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  // Compared at 64 bits before the cast, so a huge count cannot be narrowed into a small one.
  if (*n > remaining()) return std::unexpected(CodecError::LengthTooLarge);
  return raw(static_cast<size_t>(*n));
}

Result<std::span<const uint8_t>> Reader::bytes(size_t max_len) {
  size_t start = pos_;
  auto b = bytes();
  if (b && b->size() > max_len) {
    // Goes back to before the count, so the field is unread after this refusal; errors from
    // bytes() itself do not rewind.
    pos_ = start;
    return std::unexpected(CodecError::LengthTooLarge);
  }
  return b;
}

Result<uint64_t> Reader::variant(uint64_t count) {
  auto v = varint();
  if (!v) return v;
  if (*v >= count) return std::unexpected(CodecError::BadVariant);
  return v;
}

Result<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(CodecError::BadOption);
  return *b == 1;
}

Result<size_t> Reader::count(size_t min_element_size) {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  if (min_element_size == 0) min_element_size = 1;
  // Dividing avoids the overflow that multiplying the count by the element size could cause. With
  // one byte left and elements of 32, the limit is 0.
  if (*n > remaining() / min_element_size) return std::unexpected(CodecError::LengthTooLarge);
  return static_cast<size_t>(*n);
}

Result<void> Reader::finish() const {
  if (!empty()) return std::unexpected(CodecError::TrailingBytes);
  return {};
}

}  // namespace base::codec
