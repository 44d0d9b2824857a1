// Verified-stream items and errors: texts, I/O conversions, serialised forms and wire bytes.
#include "hashweave/stream.hpp"

#include <fmt/format.h>

#include "base/endian.hpp"

namespace hashweave {

namespace codec = base::codec;

namespace {

// value is a node number for a parent and a chunk number for a leaf, as kept in the errors'
// value_.
std::string mismatch_text(bool parent, uint64_t value) {
  if (parent) {
    const TreeNode n(value);
    // Blocks are shown counting from 1. For the largest node number value + 1 would wrap to 0, so
    // the sum is written out as text.
    const std::string block = value == UINT64_MAX ? "18446744073709551616" : std::to_string(value + 1);
    return fmt::format("parent hash mismatch (level {}, block {})", n.level(), block);
  }
  return fmt::format("leaf hash mismatch (offset {})", ChunkNum(value).to_bytes());
}

// A parent's payload: the count 2, the node, the pair.
codec::Result<ParentItem> decode_parent_payload(codec::Reader& r) {
  auto count = r.varint();
  if (!count) return std::unexpected(count.error());
  // The count is fixed at 2, and another value is refused before the node or hashes are read.
  if (*count != 2) return std::unexpected(codec::CodecError(codec::CodecError::BadVariant, "a parent is a pair"));
  auto node = r.varint();
  if (!node) return std::unexpected(node.error());
  // The two hashes are 32 raw bytes each without a length, left before right, matching the order
  // in which encode writes them.
  auto left = r.array<32>();
  if (!left) return std::unexpected(left.error());
  auto right = r.array<32>();
  if (!right) return std::unexpected(right.error());
  return ParentItem{TreeNode(*node), HashPair(*left, *right)};
}

// A leaf's payload: the offset, the data as a counted byte string.
codec::Result<Leaf> decode_leaf_payload(codec::Reader& r) {
  auto offset = r.varint();
  if (!offset) return std::unexpected(offset.error());
  auto data = r.bytes();
  if (!data) return std::unexpected(data.error());
  // The bytes are copied so that the leaf owns its data and does not lean on the reader's input.
  return Leaf{*offset, Bytes::copy_from(*data)};
}

}  // namespace

// --- WeaveContentItem -----------------------------------------------------------------------------------------

void WeaveContentItem::encode(codec::Writer& w) const {
  if (const Parent* p = parent()) {
    // The tag is 0 for a parent and 1 for a leaf. EncodedItem writes the same payloads under tags
    // 1 and 2, so the two serialised forms cannot stand in for each other.
    w.variant(0).varint(2).varint(p->node.value).raw(p->pair.first).raw(p->pair.second);
    return;
  }
  const Leaf& l = std::get<Leaf>(item);
  w.variant(1).varint(l.offset).bytes(l.data.span());
}

codec::Result<WeaveContentItem> WeaveContentItem::decode(codec::Reader& r) {
  auto v = r.variant(2);
  if (!v) return std::unexpected(v.error());
  // The tag was read with a bound of 2, so what is not 0 is taken to be a leaf.
  if (*v == 0) {
    auto p = decode_parent_payload(r);
    if (!p) return std::unexpected(p.error());
    return WeaveContentItem{*p};
  }
  auto l = decode_leaf_payload(r);
  if (!l) return std::unexpected(l.error());
  return WeaveContentItem{std::move(*l)};
}

// --- DecodeError ----------------------------------------------------------------------------------------------

DecodeError DecodeError::maybe_parent_not_found(IoError e, TreeNode n) {
  // Running out of input while reading a pair is reported as that node missing; other I/O errors
  // pass through with their kind intact.
  if (e.kind() == IoErrorKind::UnexpectedEof) return parent_not_found(n);
  return io(std::move(e));
}

DecodeError DecodeError::maybe_leaf_not_found(IoError e, ChunkNum c) {
  if (e.kind() == IoErrorKind::UnexpectedEof) return leaf_not_found(c);
  return io(std::move(e));
}

std::string DecodeError::message() const {
  switch (kind_) {
    case ParentNotFound:
      return fmt::format("ParentNotFound({})", node().debug());
    case LeafNotFound:
      return fmt::format("LeafNotFound({})", chunk().debug());
    case ParentHashMismatch:
      return fmt::format("ParentHashMismatch({})", node().debug());
    case LeafHashMismatch:
      return fmt::format("LeafHashMismatch({})", chunk().debug());
    case Io:
      // io_ is set for this kind alone to be read, so an error of kind Io must carry one.
      return fmt::format("Io({})", io_->to_string());
  }
  // Each listed kind returns above, so this is reached just for a value outside the enum.
  return "Io";
}

IoError DecodeError::to_io_error() const {
  switch (kind_) {
    case ParentNotFound:
    case LeafNotFound:
      // The end-of-file kind that became "not found" on the way in is restored here, with the node
      // or chunk in the text. Hash mismatches become InvalidData, so callers can tell missing data
      // from wrong data by the kind.
      return IoError(IoError::UnexpectedEof, message());
    case ParentHashMismatch:
      return IoError(IoError::InvalidData, mismatch_text(true, value_));
    case LeafHashMismatch:
      return IoError(IoError::InvalidData, mismatch_text(false, value_));
    case Io:
      return *io_;
  }
  return *io_;
}

// --- EncodeError ----------------------------------------------------------------------------------------------

std::string EncodeError::message() const {
  switch (kind_) {
    case ParentHashMismatch:
      return fmt::format("ParentHashMismatch({})", node().debug());
    case LeafHashMismatch:
      return fmt::format("LeafHashMismatch({})", chunk().debug());
    case ParentWrite:
      return fmt::format("ParentWrite({})", node().debug());
    case LeafWrite:
      return fmt::format("LeafWrite({})", chunk().debug());
    case SizeMismatch:
      return "SizeMismatch";
    case Io:
      return fmt::format("Io({})", io_->to_string());
  }
  return "Io";
}

IoError EncodeError::to_io_error() const {
  switch (kind_) {
    case ParentHashMismatch:
      return IoError(IoError::InvalidData, mismatch_text(true, value_));
    case LeafHashMismatch:
      return IoError(IoError::InvalidData, mismatch_text(false, value_));
    case ParentWrite:
    case LeafWrite:
    case SizeMismatch:
      // Failed writes and a size mismatch share one kind, BrokenPipe, and differ in the message
      // alone.
      return IoError(IoError::BrokenPipe, message());
    case Io:
      return *io_;
  }
  return *io_;
}

void EncodeError::encode(codec::Writer& w) const {
  // The enum's numeric value is the tag, so reordering EncodeErrorKind would change the serialised
  // form.
  w.variant(static_cast<uint64_t>(kind_));
  switch (kind_) {
    case SizeMismatch:
      return;
    case Io:
      // Just the text of an I/O error is written. Its kind is lost, so decode gives back an error
      // of kind Other holding that text.
      w.str(io_->to_string());
      return;
    default:
      // The remaining four kinds carry one number: the node for the parent errors, the chunk for
      // the leaf errors.
      w.varint(value_);
      return;
  }
}

codec::Result<EncodeError> EncodeError::decode(codec::Reader& r) {
  // The bound must equal the number of error kinds, because the tag is cast straight to the enum;
  // a kind added to the enum needs it raised.
  auto v = r.variant(6);
  if (!v) return std::unexpected(v.error());
  const auto kind = static_cast<EncodeErrorKind>(*v);
  if (kind == SizeMismatch) return size_mismatch();
  if (kind == Io) {
    auto text = r.bytes();
    if (!text) return std::unexpected(text.error());
    return io(IoError(IoError::Other, std::string(text->begin(), text->end())));
  }
  auto value = r.varint();
  if (!value) return std::unexpected(value.error());
  // The number is kept as it is, since the kind already says whether it is a node or a chunk.
  return EncodeError(kind, *value);
}

// --- EncodedItem ----------------------------------------------------------------------------------------------

void EncodedItem::encode(codec::Writer& w) const {
  // The tag is the alternative's position in the variant: size 0, parent 1, leaf 2, error 3, end
  // 4. Reordering the alternatives would break decode, whose cases use these numbers.
  w.variant(item.index());
  if (const auto* s = std::get_if<Size>(&item)) {
    w.varint(s->size);
  } else if (const auto* p = std::get_if<Parent>(&item)) {
    w.varint(2).varint(p->node.value).raw(p->pair.first).raw(p->pair.second);
  } else if (const auto* l = std::get_if<Leaf>(&item)) {
    w.varint(l->offset).bytes(l->data.span());
  } else if (const auto* e = std::get_if<EncodeError>(&item)) {
    // An error follows with a tag of its own, so it takes two tags in a row. The end item matches
    // no branch and is its tag alone.
    e->encode(w);
  }
}

codec::Result<EncodedItem> EncodedItem::decode(codec::Reader& r) {
  auto v = r.variant(5);
  if (!v) return std::unexpected(v.error());
  switch (*v) {
    case 0: {
      auto size = r.varint();
      if (!size) return std::unexpected(size.error());
      return EncodedItem{Size{*size}};
    }
    case 1: {
      auto p = decode_parent_payload(r);
      if (!p) return std::unexpected(p.error());
      return EncodedItem{*p};
    }
    case 2: {
      auto l = decode_leaf_payload(r);
      if (!l) return std::unexpected(l.error());
      return EncodedItem{std::move(*l)};
    }
    case 3: {
      auto e = EncodeError::decode(r);
      if (!e) return std::unexpected(e.error());
      return EncodedItem{std::move(*e)};
    }
    // With tags bounded by 5, what remains is 4, the end, which has no payload to read.
    default: return EncodedItem{End{}};
  }
}

// --- wire bytes -----------------------------------------------------------------------------------------------

void append_wire_bytes(std::vector<uint8_t>& out, const EncodedItem& item) {
  // Unlike encode, this writes no tags, counts or lengths: the size is 8 little-endian bytes, a
  // parent its 64 hash bytes, a leaf its bare data. The receiver has to work out from the size and
  // the ranges what comes next. Errors and the end add no bytes, so they must be signalled by
  // other means.
  if (const auto* s = std::get_if<EncodedItem::Size>(&item.item)) {
    uint8_t b[8];
    base::endian::store_le<uint64_t>(b, s->size);
    out.insert(out.end(), b, b + 8);
  } else if (const auto* p = std::get_if<EncodedItem::Parent>(&item.item)) {
    out.insert(out.end(), p->pair.first.begin(), p->pair.first.end());
    out.insert(out.end(), p->pair.second.begin(), p->pair.second.end());
  } else if (const auto* l = std::get_if<Leaf>(&item.item)) {
    out.insert(out.end(), l->data.span().begin(), l->data.span().end());
  }
}

}  // namespace hashweave
