// Tests of the store request protocol: the documented byte forms, every record and item through its serialised
// form, and the debug forms.
#include "pemu_blobs/api/proto/request.hpp"

#include <gtest/gtest.h>

#include "pemu_blobs/api/proto/items.hpp"

namespace pemu::blobs::api::proto {
namespace {

// Gives a hash that is easy to spot in expected bytes: all 32 bytes hold the same value.
Hash filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return Hash(a);
}

// A failed encode is reported by the EXPECT but does not stop the test, so the caller then
// compares whatever was written.
std::vector<uint8_t> bytes_of(const Request& r) {
  base::codec::Writer w;
  EXPECT_TRUE(encode(w, r).has_value());
  return w.take();
}

// Joins byte pieces so that the expected forms below can place a 32-byte hash between literal
// bytes.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins the exact bytes of selected requests. A round trip alone would not notice a change made to
// the writer and the reader together, but these literals would.
TEST(Request, DocumentedBytes) {
  const Hash h = filled(0x5a);
  const std::vector<uint8_t> hb(32, 0x5a);
  struct Case {
    Request request;
    std::vector<uint8_t> bytes;
  };
  // Each row starts with the variant index, so 0x15 is 21 and 0x16 is 22, the last record. The
  // size 300 shows a two-byte varint: its low seven bits are 0x2c, sent as 0xac with the
  // continuation bit, and the rest is 0x02, since 2 * 128 + 44 = 300.
  const Case cases[] = {
      {ListRequest{}, {0x00}},
      {ShutdownRequest{}, {0x15}},
      {ClearProtectedRequest{}, {0x16}},
      {SetTagRequest{Tag("a"), HashAndFormat::raw(h)}, cat({{0x0d, 0x01, 0x61}, hb, {0x00}})},
      {BlobDeleteRequest{{}, true}, {0x02, 0x00, 0x01}},
      {ObserveRequest{h}, cat({{0x06}, hb})},
      {ImportWeaveRequest{h, 300}, cat({{0x03}, hb, {0xac, 0x02}})},
      {ListTagsRequest{true, false, Tag("x"), std::nullopt}, {0x0c, 0x01, 0x00, 0x01, 0x01, 'x', 0x00}},
      {CreateTempTagRequest{Scope{7}, HashAndFormat::hash_seq(h)}, cat({{0x12, 0x07}, hb, {0x01}})},
      {ExportWeaveRequest{h, hashweave::ChunkRanges::range(hashweave::ChunkNum(2), hashweave::ChunkNum(5))},
       cat({{0x04}, hb, {0x02, 0x02, 0x05}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(c.request), c.bytes) << debug(c.request);
    // Decodes the expected literal and not the encoder's output, so the reader is tested on its
    // own.
    base::codec::Reader r(c.bytes);
    auto back = decode_request(r);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << debug(c.request);
    EXPECT_EQ(*back, c.request);
    // Shows that the reader consumed the whole record and left nothing behind.
    EXPECT_TRUE(r.empty());
  }
}

// One value of every record, in variant order.
std::vector<Request> every_record() {
  // The values are picked to reach different branches: an open chunk range, an odd number of byte
  // boundaries, a mode other than the default, and optional tags that are present in some places
  // and absent in others.
  const Hash h = filled(3);
  return {
      ListRequest{},
      BatchRequest{},
      BlobDeleteRequest{{filled(1), filled(2)}, false},
      ImportWeaveRequest{h, 1 << 20},
      ExportWeaveRequest{h, hashweave::ChunkRanges::from(hashweave::ChunkNum(9))},
      ExportRangesRequest{h, {0, 100, 2000}},
      ObserveRequest{h},
      BlobStatusRequest{h},
      ImportBytesRequest{hashweave::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3}), BlobFormat::HashSeq, Scope{4}},
      ImportByteStreamRequest{BlobFormat::Raw, Scope{0}},
      ImportPathRequest{"/tmp/in", ExportMode::TryReference, BlobFormat::Raw, Scope{2}},
      ExportPathRequest{h, ExportMode::Copy, "/tmp/out"},
      ListTagsRequest{false, true, std::nullopt, Tag("z")},
      SetTagRequest{Tag("dc/file/1"), HashAndFormat::raw(h)},
      DeleteTagsRequest{Tag("a"), Tag("b")},
      RenameTagRequest{Tag("a"), Tag("b")},
      CreateTagRequest{HashAndFormat::hash_seq(h)},
      ListTempTagsRequest{},
      CreateTempTagRequest{Scope{1}, HashAndFormat::raw(h)},
      SyncDbRequest{},
      WaitIdleRequest{},
      ShutdownRequest{},
      ClearProtectedRequest{},
  };
}

TEST(Request, EveryRecordRoundTrips) {
  std::vector<Request> all = every_record();
  // Fails when a record is added to the variant but not to every_record, which would otherwise go
  // untested.
  ASSERT_EQ(all.size(), std::variant_size_v<Request>);
  for (size_t i = 0; i < all.size(); ++i) {
    // Ties the position in the list to the variant index, so a reordered variant is noticed here.
    ASSERT_EQ(all[i].index(), i);
    std::vector<uint8_t> b = bytes_of(all[i]);
    // The first serialised byte must equal the index. This holds as long as indexes fit in one
    // byte, as 0 to 22 do.
    EXPECT_EQ(b[0], i);
    base::codec::Reader r(b);
    EXPECT_EQ(decode_request(r).value(), all[i]) << debug(all[i]);
    // Every proper prefix fails cleanly: no field is optional at the end of a record.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      // The cut at 0 gives an empty input, so the missing index is covered too. For fieldless
      // records it is the only cut there is.
      base::codec::Reader pr(std::span<const uint8_t>(b).first(cut));
      EXPECT_FALSE(decode_request(pr).has_value()) << debug(all[i]) << " cut " << cut;
    }
  }
  // 0x17 is 23, one past the last valid index.
  std::vector<uint8_t> bad_index = {0x17};
  base::codec::Reader r(bad_index);
  EXPECT_FALSE(decode_request(r).has_value());
  // A size of 0, boundaries out of order, a path that is not UTF-8.
  const std::vector<uint8_t> hb(32, 1);
  // Each input is complete apart from one bad value, so the failure comes from the rule under test
  // and not from missing bytes. The second has count 2 and the boundaries 5, 5, which shows that
  // equal values are refused. In the third, the path is one byte long, 0xff, and the three zeros
  // are a valid mode, format and scope.
  for (const auto& bad : {cat({{0x03}, hb, {0x00}}), cat({{0x04}, hb, {0x02, 0x05, 0x05}}),
                          cat({{0x0a, 0x01, 0xff, 0x00, 0x00, 0x00}})}) {
    base::codec::Reader br(bad);
    EXPECT_FALSE(decode_request(br).has_value());
  }
  base::codec::Writer w;
  // The byte 0xff never occurs in UTF-8, so encoding has to refuse the path just as decoding does
  // above.
  EXPECT_FALSE(
      encode(w, ImportPathRequest{std::string("\xff"), ExportMode::Copy, BlobFormat::Raw, Scope{}}).has_value());
}

TEST(Request, DebugForms) {
  const Hash h = filled(0);
  EXPECT_EQ(Scope{0}.debug(), "Global");
  EXPECT_EQ(Scope{7}.debug(), "Scope(7)");
  EXPECT_EQ(Scope{7}.to_string(), "7");
  EXPECT_EQ(debug(ExportMode::TryReference), "TryReference");
  EXPECT_EQ(debug(Request(ListRequest{})), "ListRequest");
  EXPECT_EQ(debug(Request(ShutdownRequest{})), "ShutdownRequest");
  // The expected text takes the hash from its own debug form, so this test doesn't depend on how a
  // hash is printed.
  EXPECT_EQ(debug(Request(BlobDeleteRequest{{h}, true})),
            "BlobDeleteRequest { hashes: [" + h.debug() + "], force: true }");
  // Covers an absent and a present optional tag in one string.
  EXPECT_EQ(debug(Request(ListTagsRequest{true, false, std::nullopt, Tag("b")})),
            "ListTagsRequest { hash_seq: true, raw: false, from: None, to: Some(Tag(b\"b\")) }");
  // A payload of 1 << 20 bytes must print as its length, 1048576, and without any of its content.
  // It also pins the shortened name "ImportBytes".
  const std::string mib = debug(Request(ImportBytesRequest{
      hashweave::Bytes::from_vector(std::vector<uint8_t>(1 << 20, 'q')), BlobFormat::Raw, Scope{0}}));
  EXPECT_EQ(mib, "ImportBytes { data: 1048576, format: Raw, scope: Global }");
}

TEST(Items, RoundTrips) {
  const HashAndFormat v = HashAndFormat::hash_seq(filled(9));
  {
    // One item for each alternative in declaration order, because the loop below compares the
    // first byte with the position in this list.
    std::vector<AddProgressItem> items;
    items.push_back({AddProgressItem::Copied{5}});
    items.push_back({AddProgressItem::Size{1 << 20}});
    items.push_back({AddProgressItem::CopyFinished{}});
    items.push_back({AddProgressItem::OutboardHashed{16384}});
    items.push_back({AddProgressItem::Finished{TempTag(v)}});
    items.push_back({AddProgressItem::Failed{IoError(IoKind::StorageFull, "disk full")}});
    for (size_t i = 0; i < items.size(); ++i) {
      base::codec::Writer w;
      encode(w, items[i]);
      EXPECT_EQ(w.buf()[0], i);
      base::codec::Reader r(w.buf());
      auto back = decode_add_progress(r);
      ASSERT_TRUE(back.has_value());
      // Compares debug forms because AddProgressItem declares no equality operator.
      EXPECT_EQ(debug(*back), debug(items[i]));
      EXPECT_TRUE(r.empty());
    }
    base::codec::Writer w;
    encode(w, items[5]);
    // Fixes the bytes of a failure: index 5, kind code 32, message length 9, then the nine
    // characters of "disk full".
    EXPECT_EQ(w.buf(), (std::vector<uint8_t>{5, 32, 9, 'd', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'}));
  }
  {
    // The three alternatives in order; the leaf carries both an offset and data, and the failure
    // holds a full Error instead of a bare IoError.
    ExportRangesItem items[] = {{ExportRangesItem::Size{7}},
                                {hashweave::Leaf{1024, hashweave::Bytes::copy_from(std::vector<uint8_t>{1, 2})}},
                                {ExportRangesItem::Failed{Error::io(IoKind::NotFound, "gone")}}};
    for (const auto& item : items) {
      base::codec::Writer w;
      encode(w, item);
      base::codec::Reader r(w.buf());
      EXPECT_EQ(debug(decode_export_ranges(r).value()), debug(item));
    }
  }
  // Partial appears twice, without and with a size, since its optional field has two serialised
  // forms.
  for (const BlobStatus& s : {BlobStatus{BlobStatus::NotFound{}}, BlobStatus{BlobStatus::Partial{}},
                              BlobStatus{BlobStatus::Partial{77}}, BlobStatus{BlobStatus::Complete{5}}}) {
    base::codec::Writer w;
    encode(w, s);
    base::codec::Reader r(w.buf());
    EXPECT_EQ(decode_blob_status(r).value(), s) << debug(s);
  }
  for (const ExportProgressItem& item :
       {ExportProgressItem{ExportProgressItem::Size{9}}, ExportProgressItem{ExportProgressItem::CopyProgress{4}},
        ExportProgressItem{ExportProgressItem::Done{}},
        ExportProgressItem{ExportProgressItem::Failed{IoError(IoKind::ReadOnlyFilesystem, "ro")}}}) {
    base::codec::Writer w;
    encode(w, item);
    base::codec::Reader r(w.buf());
    auto back = decode_export_progress(r);
    ASSERT_TRUE(back.has_value());
    // Only the alternative is compared, not the values inside it. The check that the reader is
    // empty adds that the payload was consumed in full.
    EXPECT_EQ(back->item.index(), item.item.index());
    EXPECT_TRUE(r.empty());
  }
  {
    base::codec::Writer w;
    encode(w, BatchResponse{BatchResponse::Drop{v}});
    base::codec::Reader r(w.buf());
    // BatchResponse has a single alternative, so the value is taken out directly; std::get would
    // throw if it held anything else.
    EXPECT_EQ(std::get<BatchResponse::Drop>(decode_batch_response(r).value().item).value, v);
  }
  for (const ImportByteStreamUpdate& u :
       {ImportByteStreamUpdate{ImportByteStreamUpdate::Bytes{hashweave::Bytes::copy_from(std::vector<uint8_t>{7, 8})}},
        ImportByteStreamUpdate{ImportByteStreamUpdate::Done{}}}) {
    base::codec::Writer w;
    encode(w, u);
    base::codec::Reader r(w.buf());
    auto back = decode_import_byte_stream_update(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->item.index(), u.item.index());
    // The index check above does not look at the content, so the data is compared separately for
    // the alternative that has some.
    if (const auto* b = std::get_if<ImportByteStreamUpdate::Bytes>(&back->item)) {
      EXPECT_EQ(b->data, std::get<ImportByteStreamUpdate::Bytes>(u.item).data);
    }
  }
  TagInfo info{Tag("t"), v};
  base::codec::Writer w;
  encode(w, info);
  base::codec::Reader r(w.buf());
  // TagInfo has an equality operator, so the name and the value are both compared here.
  EXPECT_EQ(decode_tag_info(r).value(), info);
  EXPECT_EQ(debug(info), "TagInfo { name: Tag(b\"t\"), value: " + v.debug() + " }");
}

}  // namespace
}  // namespace pemu::blobs::api::proto
