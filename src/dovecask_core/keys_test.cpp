// Tests of the key hierarchy: derivation, wrapping, sealed boxes and key errors.
#include "dovecask_core/keys.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace dovecask::core {
namespace {

// Exercises the key types through their public calls: derivation is held to a fixed HKDF result,
// and wraps and boxes are sealed, altered and opened again. Where a test needs a known key it
// repeats one byte through key_of, while nonces and generated keys stay random. Failures are
// compared by kind and in several places by exact message text, so rewording a message breaks
// tests here. The last test replaces the random source with a failing one and checks how the error
// travels up.
SecretBytes key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return SecretBytes::from_bytes(b);
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Keys, DeriveIsDeterministicAndLabelSeparated) {
  auto root = key_of(7);
  auto a = root.derive(kLabelMeta);
  auto b = root.derive(kLabelMeta);
  // The shorter label is the first 16 bytes of this one, so a derivation that cut its label there
  // would give both the same key.
  auto c = root.derive(kLabelEntryMac);  // "dovecask/v1/meta" is a prefix of this label
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == root);
  // Derivation is HKDF-SHA256 without salt: cross-checked with an independent HKDF computation.
  auto d = key_of(0).derive(std::string_view("dovecask/v1/meta"));
  ASSERT_TRUE(d);
  // The comparisons above would still pass with a salt, another hash or a terminator counted into
  // the label; this fixed result would not.
  EXPECT_EQ(base::to_hex(d->bytes()), "9d13f480f8f2b7c610879f896875f0121696777a551f8699d128c071221e8acc");
}

TEST(Keys, LabelLengthsArePartOfTheFormat) {
  struct Case {
    std::string_view label;
    size_t size;
  };
  // These bytes go straight into derivations and wraps, so a changed length makes data sealed
  // earlier unreadable. The file key prefix also fixes the size of file_dek_ad: 26 + 16 id bytes =
  // 42.
  const Case cases[] = {
      {kLabelAccountSign, 24},   {kLabelFolderRoot, 23},      {kLabelMeta, 16},
      {kLabelDocsNamespace, 26}, {kAdWrapFolderKey, 27},      {kAdWrapFileDekPrefix, 26},
      {kLabelFileMeta, 21},      {kLabelFolderNameKey, 27},   {kLabelRecordEnc, 27},
      {kLabelEntryMac, 26},
  };
  for (const auto& c : cases) EXPECT_EQ(c.label.size(), c.size) << c.label;
}

TEST(Keys, WrappedKeySerialisesTo73Bytes) {
  auto k = key_of(1), secret = key_of(2);
  auto box = wrap(k.bytes(), secret.bytes(), label_bytes(kAdWrapFolderKey));
  ASSERT_TRUE(box);
  auto bytes = box->to_bytes();
  // 24 nonce bytes, 1 count byte and 48 of ciphertext, which is the 32-byte key plus its 16-byte
  // tag.
  ASSERT_EQ(bytes.size(), SealedBox::kWrappedKeySize);
  EXPECT_TRUE(std::equal(box->nonce.begin(), box->nonce.end(), bytes.begin()));
  EXPECT_EQ(bytes[24], 48);  // the ciphertext's count
  EXPECT_TRUE(std::equal(box->ciphertext.begin(), box->ciphertext.end(), bytes.begin() + 25));
  auto back = SealedBox::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *box);
  // Trailing or missing bytes are refused.
  bytes.push_back(0);
  EXPECT_FALSE(SealedBox::from_bytes(bytes));
  // The vector holds 74 bytes by now, so this drops the added zero and the last tag byte: the
  // count still says 48, but only 47 bytes follow it.
  bytes.resize(72);
  EXPECT_FALSE(SealedBox::from_bytes(bytes));
}

TEST(Keys, WrapsDifferAndBothUnwrap) {
  auto folder_root = FolderRootKey::from_bytes(key_of(3).bytes());
  auto folder = FolderKey::generate();
  ASSERT_TRUE(folder);
  auto w1 = folder_root.wrap_folder_key(*folder);
  auto w2 = folder_root.wrap_folder_key(*folder);
  ASSERT_TRUE(w1 && w2);
  // A nonce repeated under one key would repeat the keystream, so the nonces are compared as well
  // as the ciphertexts.
  EXPECT_NE(w1->nonce, w2->nonce);
  EXPECT_NE(w1->ciphertext, w2->ciphertext);
  for (const auto* w : {&*w1, &*w2}) {
    auto back = folder_root.unwrap_folder_key(*w);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *folder);
  }
}

TEST(Keys, UnwrapFailures) {
  auto folder = FolderKey::from_bytes(key_of(4).bytes());
  auto other_folder = FolderKey::from_bytes(key_of(5).bytes());
  // With the key bytes equal, only the associated data separates a folder key's wrap from a file
  // key's, and the two cross-opening cases below rest on that.
  auto folder_root = FolderRootKey::from_bytes(key_of(4).bytes());  // same bytes as `folder`, other purpose
  auto dek = key_of(9);
  auto id = FileId::from_bytes(std::array<uint8_t, 16>{1});
  auto other_id = FileId::from_bytes(std::array<uint8_t, 16>{2});
  auto wrapped_dek = folder.wrap_file_dek(dek, id);
  auto wrapped_folder = folder_root.wrap_folder_key(other_folder);
  ASSERT_TRUE(wrapped_dek && wrapped_folder);

  // The unchanged wrap opens first, so a failure of one of its altered copies comes from the
  // alteration.
  auto good = folder.unwrap_file_dek(*wrapped_dek, id);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, dek);

  SealedBox changed_nonce = *wrapped_dek;
  changed_nonce.nonce[0] ^= 1;
  SealedBox changed_text = *wrapped_dek;
  changed_text.ciphertext[5] ^= 0x80;
  SealedBox short_box = *wrapped_dek;
  // Ten bytes cannot even hold the 16-byte tag. This must still be Unwrap, since InvalidLength is
  // for boxes that did decrypt.
  short_box.ciphertext.resize(10);

  struct Case {
    const char* name;
    std::expected<SecretBytes, KeyError> result;
  };
  Case cases[] = {
      {"other file id", folder.unwrap_file_dek(*wrapped_dek, other_id)},
      {"other folder key", other_folder.unwrap_file_dek(*wrapped_dek, id)},
      {"folder key wrap opened as file key", folder.unwrap_file_dek(*wrapped_folder, id)},
      {"file key wrap opened as folder key",
       [&]() -> std::expected<SecretBytes, KeyError> {
         // The folder call yields a FolderKey, so the lambda converts it to the table's result
         // type and passes the error on unchanged.
         auto r = folder_root.unwrap_folder_key(*wrapped_dek);
         if (!r) return std::unexpected(r.error());
         return r->secret();
       }()},
      {"changed nonce", folder.unwrap_file_dek(changed_nonce, id)},
      {"changed ciphertext", folder.unwrap_file_dek(changed_text, id)},
      {"shorter than a tag", folder.unwrap_file_dek(short_box, id)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), KeyError::Unwrap) << c.name;
    EXPECT_EQ(c.result.error().to_string(), "key unwrap failed: wrong key or corrupted data") << c.name;
  }
}

TEST(Keys, BoxOfWrongLengthIsInvalidLength) {
  auto k = key_of(6);
  auto ad = bytes_of("ad");
  // 31 and 33 lie on either side of the one accepted length, and the box of an empty plaintext is
  // its tag alone.
  for (size_t n : {0u, 31u, 33u}) {
    std::vector<uint8_t> plain(n, 0x42);
    auto box = SealedBox::seal(k.bytes(), ad, plain);
    ASSERT_TRUE(box);
    auto opened = box->open(k.bytes(), ad);  // it does decrypt
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), n);
    auto r = unwrap_key(k.bytes(), *box, ad);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), KeyError::InvalidLength);
    EXPECT_EQ(r.error().to_string(), "wrapped key has invalid length");
  }
}

TEST(Keys, FileDekAssociatedData) {
  std::array<uint8_t, 16> raw;
  // The id bytes run from 0xf0 to 0xff, outside ASCII, so they cannot pass for prefix text if the
  // offset shifts.
  for (size_t i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(0xf0 + i);
  auto ad = file_dek_ad(FileId::from_bytes(raw));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ad.data()), 26), "dovecask/v1/wrap/file-dek/");
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ad.begin() + 26));
}

TEST(Keys, NamespaceSecretIsTheLabelledDerivation) {
  auto root = AccountRootKey::from_bytes(key_of(8).bytes());
  auto ns = root.namespace_secret();
  auto expected = root.secret().derive(std::string_view("dovecask/v1/docs-namespace"));
  ASSERT_TRUE(ns && expected);
  EXPECT_TRUE(base::ct_equal(ns->bytes(), expected->bytes()));
}

TEST(Keys, RandomFailureIsKeyErrorRandom) {
  base::testing::ScopedFailing failing;
  auto k = key_of(1);
  std::vector<std::expected<void, KeyError>> results;
  // The calls return different value types; keeping only success or the error lets one loop check
  // them all.
  auto note = [&](auto r) { results.push_back(r ? std::expected<void, KeyError>{} : std::unexpected(r.error())); };
  note(SecretBytes::generate());
  note(FolderKey::generate());
  note(AccountRootKey::generate());
  note(wrap(k.bytes(), k.bytes(), {}));
  note(SealedBox::seal(k.bytes(), {}, k.bytes()));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KeyError::Random);
    EXPECT_EQ(r.error().to_string(),
              "system random number generator unavailable: random source unavailable: injected failure");
  }
  // An id reports the random source's own error and not a KeyError, so it is checked apart from
  // the list.
  auto id = FolderId::generate();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), base::random::RandomError::Unavailable);
}

}  // namespace
}  // namespace dovecask::core
