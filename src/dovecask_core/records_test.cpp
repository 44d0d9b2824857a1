// Tests of file manifests, folder records, record signatures and vault entries.
#include "dovecask_core/records.hpp"

#include <gtest/gtest.h>

#include "base/testing/ed25519_forgery.hpp"
#include "dovecask_core/testing/test_values.hpp"

namespace dovecask::core {
namespace {

using test_values::key_of;

// Gives the characters without a terminating zero, so the result can serve as the prefix of
// associated data or as raw thumbnail content.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data key is wrapped with folder_key and for file_id, so tests that use other_folder_key
    // fail at the unwrap step.
    auto w = folder_key.wrap_file_dek(dek, file_id);
    ASSERT_TRUE(w);
    std::array<uint8_t, 32> h;
    h.fill(0x5a);
    imported = ImportedFile{*w, file_id, pemu::blobs::Hash(h), 1234, 1234 + 48};
  }

  // Builds a manifest from the fixture's values, signed for by `device`. EXPECT_TRUE is used
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // one. The thumbnail span is only borrowed, so a temporary vector passed in the call lives long
  // enough to be sealed.
  FileManifest manifest(std::optional<std::span<const uint8_t>> thumb = std::nullopt) {
    auto m = FileManifest::create(folder_key, folder_id, imported, info, thumb, 1700000000000, device.public_key());
    EXPECT_TRUE(m) << m.error().to_string();
    return *m;
  }

  FolderRootKey root = key_of<FolderRootKey>(1);
  FolderKey folder_key = key_of<FolderKey>(2);
  FolderKey other_folder_key = key_of<FolderKey>(3);
  SecretBytes dek = key_of<SecretBytes>(4);
  // The bytes not listed are zero, so the id is f1 e2 followed by fourteen zeros.
  FileId file_id = FileId::from_bytes(std::array<uint8_t, 16>{0xf1, 0xe2});
  FolderId folder_id = FolderId::from_bytes(std::array<uint8_t, 16>{0xd0, 0x0d});
  // VerificationFailures rebuilds this key's seed as 32 bytes of 5, so the two numbers must be
  // changed together.
  DeviceSigningKey device = key_of<DeviceSigningKey>(5);
  DeviceSigningKey other_device = key_of<DeviceSigningKey>(6);
  FileInfo info = FileInfo{"receipt.pdf"}.with_mime("application/pdf").with_tags({"tax", "2026"}).with_text("total");
  ImportedFile imported;
};

TEST(FileInfoText, CutsAtCharacterBoundary) {
  struct Case {
    std::string text;
    size_t kept;
  };
  // The second case is one byte over the limit. In the last one the 2-byte character fills bytes
  // 32,766 and 32,767 exactly, so it is kept whole and only the "z" is dropped.
  const Case cases[] = {
      {std::string(32768, 'a'), 32768},
      {std::string(32769, 'a'), 32768},
      {std::string(32767, 'a') + "\xe2\x82\xac", 32767},  // a 3-byte character starts at byte 32,767
      {std::string(32766, 'a') + "\xc3\xa9" + "z", 32768},
  };
  for (const auto& c : cases) EXPECT_EQ(FileInfo{"n"}.with_text(c.text).text.size(), c.kept);
}

TEST(FileInfoText, BuildersReplaceAndLeaveTheOriginal) {
  const FileInfo base{"a.txt"};
  // The first call is on a const object and has to copy; the later ones work on temporaries and
  // take the rvalue overloads, so the chain covers both kinds of builder.
  auto changed = base.with_mime("text/plain").with_tags({"x"}).with_tags({"y", "z"});
  EXPECT_EQ(base.mime, "");
  EXPECT_TRUE(base.tags.empty());
  EXPECT_EQ(changed.mime, "text/plain");
  // The second with_tags replaces the list and does not append to it, so "x" is gone.
  EXPECT_EQ(changed.tags, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(changed.name, "a.txt");
}

TEST(FileInfoText, EncodingGoldenAndStrict) {
  FileInfo i = FileInfo{"ab"}.with_mime("m").with_tags({"t"}).with_text("");
  base::codec::Writer w;
  i.encode(w);
  auto enc = w.take();
  // Each string is preceded by its length and the tag list by its count: 2 "ab", 1 "m", one tag, 1
  // "t", and 0 for the empty text.
  EXPECT_EQ(enc, (std::vector<uint8_t>{2, 'a', 'b', 1, 'm', 1, 1, 't', 0}));
  auto with_trailing = enc;
  with_trailing.push_back(0xff);
  EXPECT_EQ(FileInfo::decode(with_trailing), i);  // bytes after the fields are ignored
  auto not_utf8 = enc;
  // Index 1 is the first byte of the name, after its length. The byte 0xff never occurs in valid
  // UTF-8.
  not_utf8[1] = 0xff;
  auto r = FileInfo::decode(not_utf8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordError::Encoding);
  // The first five bytes hold the name and the MIME type completely, so the input ends where the
  // tag count is expected.
  auto cut = FileInfo::decode(std::span(enc).first(5));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "record encoding error: unexpected end of input");
}

TEST_F(Records, ManifestSealsInfoAndThumbnail) {
  // A thumbnail of exactly the maximum size is still accepted; the tests below use one byte more.
  std::vector<uint8_t> thumb(kMaxThumbnailBytes, 0x77);
  auto m = manifest(thumb);
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.file_id, file_id);
  EXPECT_EQ(m.folder_id, folder_id);
  EXPECT_EQ(m.blob_hash, imported.blob_hash);
  EXPECT_EQ(m.size, 1234u);
  EXPECT_EQ(m.stored_size, 1282u);
  EXPECT_EQ(m.wrapped_key, imported.wrapped_key);
  EXPECT_EQ(m.modified_by, device.public_key());
  EXPECT_EQ(m.imported_file(), imported);
  // Comparing the expected result with a plain value is true only when it holds a value, so an
  // error also fails this check.
  EXPECT_EQ(m.read_info(folder_key), info);
  auto t = m.read_thumbnail(folder_key);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value(), thumb);

  // The info box is exactly: metadata key = derive(dek, "dovecask/v1/file-meta"), associated data the prefix
  // and the raw file id.
  auto meta = dek.derive(std::string_view("dovecask/v1/file-meta"));
  ASSERT_TRUE(meta);
  auto ad = bytes("dovecask/v1/file-meta/info/");
  ad.insert(ad.end(), file_id.bytes().begin(), file_id.bytes().end());
  // The prefix has 27 bytes and the file id 16.
  ASSERT_EQ(ad.size(), 43u);
  auto plain = m.info.open(meta->bytes(), ad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(FileInfo::decode(plain->bytes()), info);
  EXPECT_TRUE(base::ct_equal(m.metadata_key(folder_key)->bytes(), meta->bytes()));
}

// The key is unwrapped first: a wrong folder key with an oversized thumbnail gives the key's error.
TEST_F(Records, ManifestKeyErrorComesBeforeThumbnailSize) {
  std::vector<uint8_t> too_big(kMaxThumbnailBytes + 1);
  auto r = FileManifest::create(other_folder_key, folder_id, imported, info, std::span<const uint8_t>(too_big), 1,
                                device.public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordError::Key);
  EXPECT_EQ(r.error().to_string(), "key unwrap failed: wrong key or corrupted data");
}

TEST_F(Records, ManifestThumbnailLimitAndAbsence) {
  std::vector<uint8_t> too_big(kMaxThumbnailBytes + 1);
  auto r = FileManifest::create(folder_key, folder_id, imported, info, std::span<const uint8_t>(too_big), 1,
                                device.public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordError::ThumbnailTooLarge);
  EXPECT_EQ(r.error().to_string(), "thumbnail is larger than 20440 bytes");

  auto m = manifest();
  EXPECT_FALSE(m.thumbnail);
  auto t = m.read_thumbnail(folder_key);
  ASSERT_TRUE(t);
  // A missing thumbnail is not an error: the outer result succeeds and the optional inside it is
  // empty.
  EXPECT_FALSE(t->has_value());
}

TEST_F(Records, ManifestWithTheWrongFolderKey) {
  auto m = manifest(bytes("thumb"));
  auto r1 = m.read_info(other_folder_key);
  auto r2 = m.read_thumbnail(other_folder_key);
  auto r3 = FileManifest::create(other_folder_key, folder_id, imported, info, std::nullopt, 1, device.public_key());
  // Reading either box needs the metadata key, and creating a manifest derives it too, so all
  // three calls stop at the same unwrap and report the same error.
  for (const auto& err : {r1.error(), r2.error(), r3.error()}) {
    EXPECT_EQ(err, RecordError::Key);
    EXPECT_EQ(err.to_string(), "key unwrap failed: wrong key or corrupted data");
  }
  // The info box moved onto another file id does not open.
  auto moved = m;
  // The file id is the tail of the info box's associated data, so a box cannot be carried over to
  // another file's manifest. Only the failure is checked here, not its kind.
  moved.file_id = FileId::from_bytes(std::array<uint8_t, 16>{9});
  EXPECT_FALSE(moved.read_info(folder_key));
}

TEST_F(Records, ReattributedKeepsEverythingButTheDevice) {
  auto m = manifest();
  auto r = m.reattributed(other_device.public_key());
  EXPECT_EQ(r.modified_by, other_device.public_key());
  EXPECT_EQ(r.modified_at, m.modified_at);
  // With the original device put back, one comparison covers all the remaining fields, including
  // any that are added to the struct later.
  r.modified_by = m.modified_by;
  EXPECT_EQ(r, m);
}

TEST_F(Records, FolderNames) {
  struct Case {
    std::string name;
    size_t stored;
  };
  const Case cases[] = {
      {std::string(300, 'f'), 256},
      {std::string(255, 'f') + "\xc3\xa9", 255},  // the 256th byte starts a 2-byte character
      {"", 0},
      {"Documents", 9},
  };
  for (const auto& c : cases) {
    auto f = FolderRecord::create(root, folder_id, folder_key, c.name, 42);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, folder_id);
    EXPECT_EQ(f->created_at, 42u);
    auto name = f->read_name(folder_key);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), c.stored);
    // The stored name must be a plain prefix of the given one, with no mark added where it was
    // cut.
    EXPECT_EQ(*name, c.name.substr(0, c.stored));
    // The root key unwraps the folder key, which in turn opens the name, so holding the root is
    // enough to read a folder record.
    auto k = f->folder_key(root);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, folder_key);
  }
}

TEST_F(Records, FolderFailures) {
  auto f = FolderRecord::create(root, folder_id, folder_key, "Taxes", 1);
  ASSERT_TRUE(f);
  auto wrong = f->read_name(other_folder_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "key unwrap failed: wrong key or corrupted data");
  auto wrong_root = f->folder_key(key_of<FolderRootKey>(9));
  ASSERT_FALSE(wrong_root);
  EXPECT_EQ(wrong_root.error(), RecordError::Key);

  // A name box holding bytes that are not UTF-8.
  auto name_key = folder_key.secret().derive(std::string_view("dovecask/v1/folder/name-key"));
  auto ad = bytes("dovecask/v1/folder/name/");
  ad.insert(ad.end(), folder_id.bytes().begin(), folder_id.bytes().end());
  ASSERT_EQ(ad.size(), 40u);
  auto box = SealedBox::seal(name_key->bytes(), ad, std::vector<uint8_t>{0xff, 0xfe});
  ASSERT_TRUE(box);
  FolderRecord bad = *f;
  bad.name = *box;
  auto r = bad.read_name(folder_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordError::Inconsistent);
  EXPECT_EQ(r.error().to_string(), "inconsistent record: folder name");
}

TEST_F(Records, SignAndVerify) {
  auto folder = FolderRecord::create(root, folder_id, folder_key, "Home", 7);
  ASSERT_TRUE(folder);
  for (const RecordBody& body : {RecordBody{*folder}, RecordBody{manifest(bytes("t"))}}) {
    auto signed_record = SignedRecord::sign(body, device);
    ASSERT_TRUE(signed_record);
    EXPECT_EQ(signed_record->version, 1);
    EXPECT_EQ(signed_record->signer, device.public_key());
    // The record keeps the encoded bytes themselves, so verification checks the signature over
    // exactly what was signed and need not encode the body again.
    EXPECT_EQ(signed_record->body, body.to_bytes());
    EXPECT_EQ(signed_record->signature.size(), 64u);
    auto verified = signed_record->verify();
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(*verified, body);
  }
}

TEST_F(Records, SigningRefusesAManifestOfAnotherDevice) {
  // A device may sign only manifests that name it as modified_by, so a manifest taken from another
  // device has to be reattributed to the signer first.
  auto m = manifest().reattributed(other_device.public_key());
  auto r = SignedRecord::sign(RecordBody{m}, device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "inconsistent record: manifest modified_by \u2260 signer");
}

TEST_F(Records, VerificationFailures) {
  auto good = SignedRecord::sign(RecordBody{manifest()}, device);
  ASSERT_TRUE(good);
  // Signs any bytes with the device key, going around the consistency check in SignedRecord::sign.
  // The signature is valid, so verify gets past it and fails at a later step. The body is moved
  // into the record first, and the signature is then made over that copy.
  auto sign_raw = [&](std::vector<uint8_t> body) {
    SignedRecord s{1, device.public_key(), std::move(body), {}};
    auto sig = device.sign(kLabelRecordSignature, s.body);
    s.signature.assign(sig.begin(), sig.end());
    return s;
  };
  auto v2 = *good;
  v2.version = 2;
  v2.signature.assign(64, 0);  // refused before the signature is looked at
  auto flipped = *good;
  // Changes one bit in the middle of the body while the signature stays as it was.
  flipped.body[flipped.body.size() / 2] ^= 1;
  auto foreign_manifest = sign_raw(RecordBody{manifest().reattributed(other_device.public_key())}.to_bytes());
  // Here the outer record has version 1 and only the manifest inside has version 2. The message is
  // the same as for v2 above, but it arises after the signature has been accepted.
  auto manifest_v2 = [&] {
    auto m = manifest();
    m.version = 2;
    return sign_raw(RecordBody{m}.to_bytes());
  }();
  // The first byte of a body is its case number, and only 0 and 1 exist, so 7 is refused as an
  // unknown variant.
  auto garbage = sign_raw({7, 7, 7});
  auto other_signer = *good;
  other_signer.signer = other_device.public_key();

  namespace t = base::testing;
  std::array<uint8_t, 32> seed;
  seed.fill(5);  // the device key's seed
  auto small_r = *good;
  // The signing input has the same label and body as the good record.
  auto forged = t::small_order_r_signature(seed, signing_input(label_bytes(kLabelRecordSignature), good->body));
  small_r.signature.assign(forged.begin(), forged.end());
  auto big_s = *good;
  std::array<uint8_t, 64> sig;
  std::copy_n(good->signature.begin(), 64, sig.begin());
  // L is the order of the Ed25519 base point, so S + L satisfies the same equation as S. Without a
  // range check on S, one record would have two accepted signatures.
  auto plus_l = t::with_non_canonical_s(sig);
  big_s.signature.assign(plus_l.begin(), plus_l.end());
  // With the identity point as public key, the term that depends on the message drops out of the
  // Ed25519 equation, so one signature could fit any body.
  auto identity_signer = *good;
  identity_signer.signer = DevicePublicKey(t::kIdentityPoint);
  auto trivial = t::trivial_signature();
  identity_signer.signature.assign(trivial.begin(), trivial.end());

  auto not_a_point = *good;
  std::array<uint8_t, 32> y2{2};  // y = 2 has no x on the curve
  not_a_point.signer = DevicePublicKey(y2);

  struct Case {
    const char* name;
    SignedRecord record;
    std::string message;
  };
  // The expected messages also pin the order of the checks: record version, signature, decoding,
  // then the manifest's own version and signer.
  const Case cases[] = {
      {"record version 2", v2, "unsupported record version 2"},
      {"changed body byte", flipped, "invalid signature"},
      {"another signer named", other_signer, "invalid signature"},
      {"manifest of another device", foreign_manifest, "inconsistent record: manifest modified_by \u2260 signer"},
      {"manifest version 2", manifest_v2, "unsupported record version 2"},
      {"body that does not decode", garbage, "record encoding error: unknown variant index"},
      {"small-order R", small_r, "invalid signature"},
      {"S + L", big_s, "invalid signature"},
      {"identity point as signer", identity_signer, "invalid signature"},
      {"signer that is not a point", not_a_point, "invalid public key"},
  };
  for (const auto& c : cases) {
    auto r = c.record.verify();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

TEST_F(Records, VaultEntryForms) {
  auto record = SignedRecord::sign(RecordBody{manifest()}, device);
  std::array<uint8_t, 32> root_bytes;
  root_bytes.fill(8);
  auto account = AccountRootKey::from_bytes(root_bytes).signing_key();
  ASSERT_TRUE(record && account);
  auto cert = account->issue_device_cert(device.public_key(), "d", 1, std::nullopt);
  auto rev = account->revoke_device(device.public_key(), 2);
  ASSERT_TRUE(cert && rev);
  // The entries stand in the order of the variant's cases, so the index i is also the expected
  // case number.
  const VaultEntry entries[] = {{*record}, {*cert}, {*rev}};
  for (size_t i = 0; i < 3; ++i) {
    base::codec::Writer w;
    entries[i].encode(w);
    auto enc = w.take();
    // The first byte is the variant's index, which makes the order of its alternatives part of the
    // stored format.
    EXPECT_EQ(enc[0], i);
    enc.push_back(0x99);  // ignored
    auto back = VaultEntry::decode(enc);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, entries[i]);
  }
  base::codec::Writer w;
  entries[1].encode(w);
  auto enc = w.take();
  // The known cases are 0 to 2, so 3 is the first unknown one.
  enc[0] = 3;
  auto r = VaultEntry::decode(enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecordError::Encoding);
  // A SignedDeviceCert inside an entry is its two counted byte strings.
  EXPECT_EQ(std::vector<uint8_t>(enc.begin() + 1, enc.end()), cert->to_bytes());
}

}  // namespace
}  // namespace dovecask::core
