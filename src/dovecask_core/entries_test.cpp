// Tests of document keys and sealed vault entries.
#include "dovecask_core/entries.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "dovecask_core/testing/test_values.hpp"

namespace dovecask::core {
namespace {

using test_values::key_of;

// Checks document keys and sealed envelopes against values rebuilt by hand from the derived keys,
// as well as by round trip. Document keys repeat for equal input, while each seal draws a fresh
// nonce, so envelopes are compared by size, by fixed bytes and by what they open to. The envelope
// tests can use filler record bodies because sealing and opening leave the body undecoded. The
// checked open does decode it, so the last test builds properly signed records, a certificate and
// a revocation.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A record entry whose signed body has `body_size` bytes (not decoded by sealing or opening).
VaultEntry record_entry(size_t body_size, uint8_t fill = 0x33) {
  SignedRecord r;
  // Signer and signature are filler; their fixed lengths of 32 and 64 bytes feed the size sums in
  // the tests below.
  r.signer = DevicePublicKey(std::array<uint8_t, 32>{1});
  r.body.assign(body_size, fill);
  r.signature.assign(64, 2);
  return VaultEntry{r};
}

// GoogleTest builds a new fixture for each test, so no state passes between them. The second meta
// key plays the part of another vault.
class Entries : public ::testing::Test {
 protected:
  MetaKey meta = key_of<MetaKey>(1);
  MetaKey other_meta = key_of<MetaKey>(2);
  DeviceSigningKey device = key_of<DeviceSigningKey>(3);
  AccountRootKey root = key_of<AccountRootKey>(4);
};

TEST_F(Entries, DocumentKeysAreTheHmacOfKindAndId) {
  std::array<uint8_t, 16> raw;
  for (size_t i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(i + 1);
  const auto file_id = FileId::from_bytes(raw);
  // The folder id reuses the file id's bytes, so the two document keys can differ through the kind
  // alone.
  const auto folder_id = FolderId::from_bytes(raw);
  const auto dev = device.public_key().bytes();
  auto mac_key = meta.secret().derive(std::string_view("dovecask/v1/meta/entry-mac"));
  ASSERT_TRUE(mac_key);
  // Spells out the prefix and separator as literals instead of using the library's constants, so
  // an accidental change to a constant shows up as a different key. The message length is returned
  // too, to pin the layout.
  auto independent = [&](std::string_view kind, std::span<const uint8_t> id) {
    auto msg = bytes("dovecask/v1/entry/");
    msg.insert(msg.end(), kind.begin(), kind.end());
    msg.push_back('/');
    msg.insert(msg.end(), id.begin(), id.end());
    return std::pair(base::crypto::hmac_sha256(mac_key->bytes(), msg), msg.size());
  };
  struct Case {
    const char* name;
    std::expected<EntryKey, RecordError> key;
    std::pair<EntryKey, size_t> expected;
    size_t message_size;
  };
  // The sizes are 18 bytes of prefix, the kind, one slash and the id: a certificate has 18 + 11 +
  // 1 + 32 = 62, a revocation 18 + 17 + 1 + 32 = 68.
  const Case cases[] = {
      {"file", meta.file_entry_key(file_id), independent("file", raw), 39},
      {"folder", meta.folder_entry_key(folder_id), independent("folder", raw), 41},
      {"cert", meta.cert_entry_key(dev), independent("device-cert", dev), 62},
      {"revocation", meta.revocation_entry_key(dev), independent("device-revocation", dev), 68},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    EXPECT_EQ(*c.key, c.expected.first) << c.name;
    EXPECT_EQ(c.expected.second, c.message_size) << c.name;
  }
  EXPECT_EQ(*meta.file_entry_key(file_id), *meta.file_entry_key(file_id));
  EXPECT_NE(*meta.file_entry_key(file_id), *meta.folder_entry_key(folder_id));
  EXPECT_NE(*meta.file_entry_key(file_id), *other_meta.file_entry_key(file_id));
}

TEST_F(Entries, EnvelopeLayoutAndRoundTrip) {
  auto doc_key = *meta.file_entry_key(FileId::from_bytes(std::array<uint8_t, 16>{7}));
  auto entry = record_entry(10);
  auto a = meta.seal_entry(doc_key, entry);
  auto b = meta.seal_entry(doc_key, entry);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  // version, 24 nonce bytes, varint length, ciphertext (entry of 1+1+32+1+10+1+64 = 110 bytes + 16 tag)
  ASSERT_EQ(a->size(), 1 + 24 + 1 + 126u);
  EXPECT_EQ((*a)[0], 1);
  // The version is at index 0 and the nonce at 1 to 24, so the length starts at 25. As 126 is
  // below 128, its varint takes a single byte.
  EXPECT_EQ((*a)[25], 126);
  for (const auto& env : {*a, *b}) {
    auto opened = meta.open_entry(doc_key, env);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, entry);
  }
  // The ciphertext is the record key's box with associated data "dovecask/v1/record/" || document key.
  auto record_key = meta.secret().derive(std::string_view("dovecask/v1/meta/record-enc"));
  auto ad = bytes("dovecask/v1/record/");
  ad.insert(ad.end(), doc_key.begin(), doc_key.end());
  ASSERT_EQ(ad.size(), 51u);
  // Skips the version byte, which seal_entry writes itself before the box.
  base::codec::Reader r(std::span<const uint8_t>(*a).subspan(1));
  auto box = SealedBox::decode(r);
  ASSERT_TRUE(box);
  auto plain = box->open(record_key->bytes(), ad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(VaultEntry::decode(plain->bytes()), entry);
  // Bytes after the ciphertext are ignored.
  auto longer = *a;
  longer.push_back(0);
  EXPECT_TRUE(meta.open_entry(doc_key, longer));
}

TEST_F(Entries, EnvelopeSizeLimit) {
  auto doc_key = *meta.folder_entry_key(FolderId::from_bytes(std::array<uint8_t, 16>{1}));
  // Envelope = 25 + 3 + 16 + (102 + body) bytes once the body needs a 3-byte count.
  auto exact = meta.seal_entry(doc_key, record_entry(65390));
  ASSERT_TRUE(exact) << exact.error().to_string();
  // The sum is 25 + 3 + 16 + 65492 = 65536. The limit itself is allowed, because both size checks
  // refuse only larger values.
  ASSERT_EQ(exact->size(), 65536u);
  EXPECT_TRUE(meta.open_entry(doc_key, *exact));

  // One more body byte would make an envelope of 65537 bytes.
  auto over = meta.seal_entry(doc_key, record_entry(65391));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "record too large");
  auto longer = *exact;
  // An extra byte is ignored after a small envelope, but here it takes the value over the limit,
  // which is tested before any parsing.
  longer.push_back(0);
  auto r = meta.open_entry(doc_key, longer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "record too large");
}

TEST_F(Entries, OpenFailures) {
  auto doc_key = *meta.file_entry_key(FileId::from_bytes(std::array<uint8_t, 16>{2}));
  auto other_key = *meta.file_entry_key(FileId::from_bytes(std::array<uint8_t, 16>{3}));
  auto env = *meta.seal_entry(doc_key, record_entry(5));
  auto v2 = env;
  v2[0] = 2;
  auto flipped = env;
  // The lengths still agree after this change, so the box parses and the failure comes from
  // authentication.
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    const MetaKey* key;
    EntryKey doc;
    std::vector<uint8_t> value;
    std::string message;
  };
  // The cases stop at different stages. Ten bytes hold the version and 9 of the 24 nonce bytes;
  // without its last byte the value has 120 ciphertext bytes where its length says 121. A wrong
  // document key, a wrong meta key and a changed tag give the same message, so callers cannot tell
  // them apart by the error.
  const Case cases[] = {
      {"empty value", &meta, doc_key, {}, "record encoding error: unexpected end of input"},
      {"cut inside the nonce", &meta, doc_key, std::vector<uint8_t>(env.begin(), env.begin() + 10),
       "record encoding error: unexpected end of input"},
      {"cut inside the ciphertext", &meta, doc_key, std::vector<uint8_t>(env.begin(), env.end() - 1),
       "record encoding error: length exceeds the remaining input"},
      {"version 2", &meta, doc_key, v2, "unsupported record version 2"},
      {"under another document key", &meta, other_key, env, "key unwrap failed: wrong key or corrupted data"},
      {"another vault's meta key", &other_meta, doc_key, env, "key unwrap failed: wrong key or corrupted data"},
      {"changed tag", &meta, doc_key, flipped, "key unwrap failed: wrong key or corrupted data"},
  };
  for (const auto& c : cases) {
    auto r = c.key->open_entry(c.doc, c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// A record re-published under another file's document key opens (the AD matches the key it was sealed under)
// but the checked open refuses it.
TEST_F(Entries, CheckedOpenRefusesAnEntryUnderAnotherId) {
  auto account = root.signing_key();
  ASSERT_TRUE(account);
  const auto dev = device.public_key();
  auto cert = account->issue_device_cert(dev, "d", 0, std::nullopt);
  auto rev = account->revoke_device(dev, 1);
  FolderKey fk = key_of<FolderKey>(9);
  auto folder = FolderRecord::create(key_of<FolderRootKey>(8), FolderId::from_bytes(std::array<uint8_t, 16>{4}), fk,
                                     "F", 0);
  ASSERT_TRUE(cert && rev && folder);
  auto folder_record = SignedRecord::sign(RecordBody{*folder}, device);
  ASSERT_TRUE(folder_record);

  const FileId file_id = FileId::from_bytes(std::array<uint8_t, 16>{5});
  auto dek_wrap = fk.wrap_file_dek(key_of<SecretBytes>(1), file_id);
  ASSERT_TRUE(dek_wrap);
  auto manifest = FileManifest::create(fk, folder->id, ImportedFile{*dek_wrap, file_id, {}, 0, 48}, FileInfo{"f"},
                                       std::nullopt, 0, dev);
  ASSERT_TRUE(manifest);
  auto file_record = SignedRecord::sign(RecordBody{*manifest}, device);
  ASSERT_TRUE(file_record);

  auto other_dev = key_of<DeviceSigningKey>(11).public_key().bytes();
  struct Case {
    const char* name;
    VaultEntry entry;
    EntryKey right, wrong;
  };
  // The wrong keys are well-formed document keys. For the file and the certificate they differ in
  // the id, for the revocation in the kind alone, and for the folder in both.
  const Case cases[] = {
      {"file", {*file_record}, *meta.file_entry_key(file_id),
       *meta.file_entry_key(FileId::from_bytes(std::array<uint8_t, 16>{6}))},
      {"folder", {*folder_record}, *meta.folder_entry_key(folder->id), *meta.file_entry_key(file_id)},
      {"cert", {*cert}, *meta.cert_entry_key(dev.bytes()), *meta.cert_entry_key(other_dev)},
      {"revocation", {*rev}, *meta.revocation_entry_key(dev.bytes()), *meta.cert_entry_key(dev.bytes())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meta.expected_entry_key(c.entry), c.right) << c.name;
    auto at_right = meta.seal_entry(c.right, c.entry);
    // Sealing accepts the mismatched key, which is what lets the test produce a validly sealed
    // entry in the wrong place.
    auto at_wrong = meta.seal_entry(c.wrong, c.entry);
    ASSERT_TRUE(at_right && at_wrong);
    EXPECT_TRUE(meta.open_entry_checked(c.right, *at_right)) << c.name;
    EXPECT_TRUE(meta.open_entry(c.wrong, *at_wrong)) << c.name;
    auto r = meta.open_entry_checked(c.wrong, *at_wrong);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "inconsistent record: document key \u2260 record id") << c.name;
  }
  auto body = RecordBody::decode(file_record->body);
  ASSERT_TRUE(body);
  // The overload for an already decoded body has to agree with the one that decodes the entry
  // first.
  EXPECT_EQ(*meta.expected_entry_key(*body), *meta.file_entry_key(file_id));
}

}  // namespace
}  // namespace dovecask::core
