// Reply and update items: debug forms and the compact serialised form.

// GCC 12 reports moves of variants holding an error with optional text as maybe-uninitialized (a false
// positive at -O2 and above).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pemu_blobs/api/proto/items.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace pemu::blobs::api::proto {

namespace codec = base::codec;

namespace {

// Inherits the call operators of several lambdas and makes them one overload set, so that
// std::visit picks the lambda by the alternative's type. An alternative that no lambda accepts
// fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Evaluates expr once, returns its error from the enclosing function, or else declares var with
// the value moved out. It expands to several statements and declares two names, so it needs a
// braced scope of its own in a switch case and cannot be the body of an if without braces.
#define DC_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

codec::Result<hashweave::Leaf> decode_leaf(codec::Reader& r) {
  DC_TRY(offset, r.varint());
  DC_TRY(data, r.bytes());
  // copy_from gives the leaf its own bytes instead of the reader's view.
  return hashweave::Leaf{offset, hashweave::Bytes::copy_from(data)};
}

}  // namespace

void encode_io(codec::Writer& w, const IoError& e) {
  // The kind goes first as a single byte, then the message; decode_io reads them in this order.
  w.byte(kind_code(e.kind()));
  w.str(e.message());
}

codec::Result<IoError> decode_io(codec::Reader& r) {
  DC_TRY(code, r.byte());
  DC_TRY(text, r.bytes());
  // Checked before the string is built, so bytes that are not UTF-8 become a decode error and
  // never an IoError message.
  if (!base::is_valid_utf8(text))
    return std::unexpected(codec::CodecError(codec::CodecErrorKind::BadVariant, "message is not UTF-8"));
  return IoError(kind_from_code(code), std::string(text.begin(), text.end()));
}

// --- debug forms ----------------------------------------------------------------------------------------------

std::string debug(const AddProgressItem& i) {
  return std::visit(
      Overload{
          [](const AddProgressItem::Copied& c) { return fmt::format("Copied({})", c.offset); },
          [](const AddProgressItem::Size& s) { return fmt::format("Size({})", s.size); },
          [](const AddProgressItem::CopyFinished&) { return std::string("CopyFinished"); },
          [](const AddProgressItem::OutboardHashed& o) { return fmt::format("OutboardHashed({})", o.offset); },
          [](const AddProgressItem::Finished& f) { return "Finished(" + f.tag.debug() + ")"; },
          [](const AddProgressItem::Failed& f) { return "Failed(" + f.error.to_string() + ")"; },
      },
      i.item);
}

std::string debug(const ExportRangesItem& i) {
  return std::visit(Overload{
                        [](const ExportRangesItem::Size& s) { return fmt::format("Size({})", s.size); },
                        [](const hashweave::Leaf& l) {
                          // Shows the length in place of the content, which keeps the text short
                          // for large leaves. Doubled braces are fmt's escape for a single one.
                          return fmt::format("Data(Leaf {{ offset: {}, data: {} bytes }})", l.offset, l.data.size());
                        },
                        [](const ExportRangesItem::Failed& f) { return "Failed(" + f.error.to_string() + ")"; },
                    },
                    i.item);
}

std::string debug(const BlobStatus& s) {
  return std::visit(Overload{
                        [](const BlobStatus::NotFound&) { return std::string("NotFound"); },
                        [](const BlobStatus::Partial& p) {
                          // An unknown size stays distinct from a size of zero: None against
                          // Some(0).
                          return p.size ? fmt::format("Partial {{ size: Some({}) }}", *p.size)
                                        : std::string("Partial { size: None }");
                        },
                        [](const BlobStatus::Complete& c) { return fmt::format("Complete {{ size: {} }}", c.size); },
                    },
                    s.status);
}

std::string debug(const TagInfo& t) {
  return fmt::format("TagInfo {{ name: {}, value: {} }}", t.name.debug(), t.value.debug());
}

// --- serialised forms -----------------------------------------------------------------------------------------

void encode(codec::Writer& w, const AddProgressItem& i) {
  // The position of the alternative in the variant is the tag on the wire. Reordering the
  // alternatives would change the format and break the match with the case numbers in
  // decode_add_progress.
  w.variant(i.item.index());
  std::visit(Overload{
                 [&](const AddProgressItem::Copied& c) { w.varint(c.offset); },
                 [&](const AddProgressItem::Size& s) { w.varint(s.size); },
                 [&](const AddProgressItem::CopyFinished&) {},
                 [&](const AddProgressItem::OutboardHashed& o) { w.varint(o.offset); },
                 [&](const AddProgressItem::Finished& f) { f.tag.hash_and_format().encode(w); },
                 [&](const AddProgressItem::Failed& f) { encode_io(w, f.error); },
             },
             i.item);
}

codec::Result<AddProgressItem> decode_add_progress(codec::Reader& r) {
  // The 6 counts the alternatives: tags 0 to 4 have cases and the default takes 5. A new
  // alternative needs a new count and its own case.
  DC_TRY(v, r.variant(6));
  switch (v) {
    // The braces are required: DC_TRY declares x and x_r, which would otherwise clash between
    // cases, and a jump to a later case would cross their initialisation.
    case 0: {
      DC_TRY(x, r.varint());
      return AddProgressItem{AddProgressItem::Copied{x}};
    }
    case 1: {
      DC_TRY(x, r.varint());
      return AddProgressItem{AddProgressItem::Size{x}};
    }
    // The tag is the whole message, so nothing more is read.
    case 2:
      return AddProgressItem{AddProgressItem::CopyFinished{}};
    case 3: {
      DC_TRY(x, r.varint());
      return AddProgressItem{AddProgressItem::OutboardHashed{x}};
    }
    case 4: {
      DC_TRY(hf, HashAndFormat::decode(r));
      // Only the hash and format travel. The result holds a new TempTag made from them, and
      // nothing else of the sender's tag comes across.
      return AddProgressItem{AddProgressItem::Finished{TempTag(hf)}};
    }
    default: {
      DC_TRY(e, decode_io(r));
      return AddProgressItem{AddProgressItem::Failed{std::move(e)}};
    }
  }
}

void encode(codec::Writer& w, const ExportRangesItem& i) {
  // Tags follow the variant's order: 0 for the size, 1 for a leaf, 2 for a failure. The failure is
  // written with Error's own encoding, not with encode_io as in the progress items, so the two are
  // not interchangeable.
  w.variant(i.item.index());
  std::visit(Overload{
                 [&](const ExportRangesItem::Size& s) { w.varint(s.size); },
                 [&](const hashweave::Leaf& l) { w.varint(l.offset).bytes(l.data.span()); },
                 [&](const ExportRangesItem::Failed& f) { f.error.encode(w); },
             },
             i.item);
}

codec::Result<ExportRangesItem> decode_export_ranges(codec::Reader& r) {
  DC_TRY(v, r.variant(3));
  switch (v) {
    case 0: {
      DC_TRY(x, r.varint());
      return ExportRangesItem{ExportRangesItem::Size{x}};
    }
    case 1: {
      // Reads the offset and then the data, the order in which encode writes a leaf.
      DC_TRY(l, decode_leaf(r));
      return ExportRangesItem{std::move(l)};
    }
    default: {
      DC_TRY(e, Error::decode(r));
      return ExportRangesItem{ExportRangesItem::Failed{std::move(e)}};
    }
  }
}

void encode(codec::Writer& w, const BlobStatus& s) {
  w.variant(s.status.index());
  if (const auto* p = std::get_if<BlobStatus::Partial>(&s.status)) {
    // The flag tells the reader whether a size follows. Partial with size 5000 is tag 1, true,
    // 5000; with no known size it is tag 1, false. NotFound ends after its tag.
    w.boolean(p->size.has_value());
    if (p->size) w.varint(*p->size);
  } else if (const auto* c = std::get_if<BlobStatus::Complete>(&s.status)) {
    w.varint(c->size);
  }
}

codec::Result<BlobStatus> decode_blob_status(codec::Reader& r) {
  DC_TRY(v, r.variant(3));
  if (v == 0) return BlobStatus{BlobStatus::NotFound{}};
  if (v == 1) {
    DC_TRY(present, r.boolean());
    // Returns before the size is read, since the writer left it out; reading on would consume
    // bytes of whatever follows.
    if (!present) return BlobStatus{BlobStatus::Partial{}};
    DC_TRY(size, r.varint());
    return BlobStatus{BlobStatus::Partial{size}};
  }
  // Tags 0 and 1 have returned by now, so what remains is Complete, whose size is written without
  // a flag.
  DC_TRY(size, r.varint());
  return BlobStatus{BlobStatus::Complete{size}};
}

void encode(codec::Writer& w, const TagInfo& t) {
  // There is no tag or count between the two parts, so decode_tag_info must read the name first
  // and then the value.
  t.name.encode(w);
  t.value.encode(w);
}

codec::Result<TagInfo> decode_tag_info(codec::Reader& r) {
  DC_TRY(name, Tag::decode(r));
  DC_TRY(value, HashAndFormat::decode(r));
  return TagInfo{std::move(name), value};
}

void encode(codec::Writer& w, const ExportProgressItem& i) {
  // The index is the wire tag here too, matched by the case numbers in decode_export_progress.
  // Done writes nothing after it.
  w.variant(i.item.index());
  std::visit(Overload{
                 [&](const ExportProgressItem::Size& s) { w.varint(s.size); },
                 [&](const ExportProgressItem::CopyProgress& c) { w.varint(c.offset); },
                 [&](const ExportProgressItem::Done&) {},
                 [&](const ExportProgressItem::Failed& f) { encode_io(w, f.error); },
             },
             i.item);
}

codec::Result<ExportProgressItem> decode_export_progress(codec::Reader& r) {
  DC_TRY(v, r.variant(4));
  switch (v) {
    case 0: {
      DC_TRY(x, r.varint());
      return ExportProgressItem{ExportProgressItem::Size{x}};
    }
    case 1: {
      DC_TRY(x, r.varint());
      return ExportProgressItem{ExportProgressItem::CopyProgress{x}};
    }
    case 2:
      return ExportProgressItem{ExportProgressItem::Done{}};
    // Takes tag 3, the failure, which carries an IoError in the form encode_io gives it.
    default: {
      DC_TRY(e, decode_io(r));
      return ExportProgressItem{ExportProgressItem::Failed{std::move(e)}};
    }
  }
}

void encode(codec::Writer& w, const BatchResponse& i) {
  // The tag is the constant 0 and not the index, because Drop is the one form handled. std::get
  // throws for any other alternative, so adding one means changing this function and its decoder
  // together.
  w.variant(0);
  std::get<BatchResponse::Drop>(i.item).value.encode(w);
}

codec::Result<BatchResponse> decode_batch_response(codec::Reader& r) {
  // The value is not needed, but the tag must be read to bring the reader to the payload.
  DC_TRY(v, r.variant(1));
  (void)v;
  DC_TRY(value, HashAndFormat::decode(r));
  return BatchResponse{BatchResponse::Drop{value}};
}

void encode(codec::Writer& w, const ImportByteStreamUpdate& i) {
  w.variant(i.item.index());
  // Done is sent as its tag alone; only Bytes has a payload, which may be empty and is still
  // distinct from Done by its tag.
  if (const auto* b = std::get_if<ImportByteStreamUpdate::Bytes>(&i.item)) w.bytes(b->data.span());
}

codec::Result<ImportByteStreamUpdate> decode_import_byte_stream_update(codec::Reader& r) {
  DC_TRY(v, r.variant(2));
  // Handled first because nothing follows the tag. Tag 0 goes on to read the data, which is copied
  // into the update.
  if (v == 1) return ImportByteStreamUpdate{ImportByteStreamUpdate::Done{}};
  DC_TRY(data, r.bytes());
  return ImportByteStreamUpdate{ImportByteStreamUpdate::Bytes{hashweave::Bytes::copy_from(data)}};
}

}  // namespace pemu::blobs::api::proto

#undef DC_TRY
