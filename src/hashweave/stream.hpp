// The items of a verified stream, what the decoder and the encoder hand out, their errors with texts and I/O
// conversions, and the serialised forms in which they cross the in-process request layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.hpp"
#include "hashweave/io.hpp"
#include "hashweave/outboard.hpp"
#include "hashweave/tree.hpp"

namespace hashweave {

// Left hash = bytes 0 to 31, right hash = bytes 32 to 63 of a pair on the wire.
inline HashPair read_parent(std::span<const uint8_t, 64> bytes) { return parse_hash_pair(bytes); }

// A piece of blob data: its byte offset in the blob and its bytes, shared, never copied on the way.
struct Leaf {
  uint64_t offset = 0;
  Bytes data;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// The pair of a node of the tree.
struct ParentItem {
  TreeNode node;
  HashPair pair;
  friend bool operator==(const ParentItem&, const ParentItem&) = default;
};

// One verified item of a stream.
struct WeaveContentItem {
  using Parent = ParentItem;
  std::variant<Parent, Leaf> item;

  const Parent* parent() const { return std::get_if<Parent>(&item); }
  const Leaf* leaf() const { return std::get_if<Leaf>(&item); }
  friend bool operator==(const WeaveContentItem&, const WeaveContentItem&) = default;

  // Variant index (0 Parent, 1 Leaf); Parent: the count 2, the node as a varint and the 64 pair bytes;
  // Leaf: the offset as a varint and the data as a counted byte string.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<WeaveContentItem> decode(base::codec::Reader& r);
};

enum class DecodeErrorKind { ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Io };

// Why a stream could not be decoded. Shown as the variant's name and its value: "ParentNotFound(TreeNode(7))",
// "LeafHashMismatch(3)", "Io(<the I/O error>)".
class DecodeError {
 public:
  using enum DecodeErrorKind;
  static DecodeError parent_not_found(TreeNode n) { return DecodeError(ParentNotFound, n.value); }
  static DecodeError leaf_not_found(ChunkNum c) { return DecodeError(LeafNotFound, c.value); }
  static DecodeError parent_hash_mismatch(TreeNode n) { return DecodeError(ParentHashMismatch, n.value); }
  static DecodeError leaf_hash_mismatch(ChunkNum c) { return DecodeError(LeafHashMismatch, c.value); }
  static DecodeError io(IoError e) { return DecodeError(std::move(e)); }
  // An end of stream where the item was due is the item's "not found"; any other failure is Io.
  static DecodeError maybe_parent_not_found(IoError e, TreeNode n);
  static DecodeError maybe_leaf_not_found(IoError e, ChunkNum c);

  DecodeErrorKind kind() const { return kind_; }
  TreeNode node() const { return TreeNode(value_); }   // for the Parent kinds
  ChunkNum chunk() const { return ChunkNum(value_); }  // for the Leaf kinds
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string message() const;
  const base::AnyError* cause() const { return cause_.get(); }
  // Not found: unexpected end of file carrying this error; a parent mismatch of node n at level L: invalid data,
  // "parent hash mismatch (level L, block n + 1)"; a leaf mismatch at chunk c: invalid data, "leaf hash
  // mismatch (offset c * 1024)"; Io: the inner error.
  IoError to_io_error() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.io_.has_value() == b.io_.has_value();
  }

 private:
  DecodeError(DecodeErrorKind k, uint64_t v) : kind_(k), value_(v) {}
  explicit DecodeError(IoError e) : kind_(Io), io_(e), cause_(std::make_shared<const base::AnyError>(std::move(e))) {}
  DecodeErrorKind kind_;
  uint64_t value_ = 0;
  std::optional<IoError> io_;
  std::shared_ptr<const base::AnyError> cause_;  // the Io error, as the cause
};

enum class EncodeErrorKind { ParentHashMismatch, LeafHashMismatch, ParentWrite, LeafWrite, SizeMismatch, Io };

// Why the encoder stopped: stored pairs or data that do not verify, or a read failure. Shown like DecodeError;
// SizeMismatch as "SizeMismatch".
class EncodeError {
 public:
  using enum EncodeErrorKind;
  static EncodeError parent_hash_mismatch(TreeNode n) { return EncodeError(ParentHashMismatch, n.value); }
  static EncodeError leaf_hash_mismatch(ChunkNum c) { return EncodeError(LeafHashMismatch, c.value); }
  static EncodeError parent_write(TreeNode n) { return EncodeError(ParentWrite, n.value); }
  static EncodeError leaf_write(ChunkNum c) { return EncodeError(LeafWrite, c.value); }
  static EncodeError size_mismatch() { return EncodeError(SizeMismatch, 0); }
  static EncodeError io(IoError e) { return EncodeError(std::move(e)); }

  EncodeErrorKind kind() const { return kind_; }
  TreeNode node() const { return TreeNode(value_); }
  ChunkNum chunk() const { return ChunkNum(value_); }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string message() const;
  const base::AnyError* cause() const { return cause_.get(); }
  // Mismatches as DecodeError's; write errors are broken pipes; Io the inner error.
  IoError to_io_error() const;

  // Variant index, then the node or chunk as a varint (nothing for SizeMismatch); Io as its message text,
  // read back as an I/O error of kind other with that text.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<EncodeError> decode(base::codec::Reader& r);

  friend bool operator==(const EncodeError& a, const EncodeError& b) {
    if (a.kind_ != b.kind_ || a.value_ != b.value_) return false;
    return !a.io_ || a.io_->message() == b.io_->message();
  }

 private:
  EncodeError(EncodeErrorKind k, uint64_t v) : kind_(k), value_(v) {}
  explicit EncodeError(IoError e) : kind_(Io), io_(e), cause_(std::make_shared<const base::AnyError>(std::move(e))) {}
  EncodeErrorKind kind_;
  uint64_t value_ = 0;
  std::optional<IoError> io_;
  std::shared_ptr<const base::AnyError> cause_;
};

// What the encoder hands to the sender, in this order: Size first, then Parent and Leaf items, then End or,
// on failure, Error.
struct EncodedItem {
  struct Size {
    uint64_t size = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  using Parent = ParentItem;
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  std::variant<Size, Parent, Leaf, EncodeError, End> item;

  // Variant index, then the payload: Size a varint; Parent and Leaf as in WeaveContentItem; Error as
  // EncodeError's form; End nothing.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<EncodedItem> decode(base::codec::Reader& r);

  friend bool operator==(const EncodedItem&, const EncodedItem&) = default;
};

// Appends an item's wire bytes: Size as 8 little-endian bytes, a Parent's 64 bytes, a Leaf's data; nothing for
// Error and End.
void append_wire_bytes(std::vector<uint8_t>& out, const EncodedItem& item);

}  // namespace hashweave
