// No plaintext outlives its use: every freed block is searched for a marker that only the plaintext holds
// (base/testing/freed_memory_watch.hpp replaces the allocation functions of this test executable).
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/freed_memory_watch.hpp"
#include "dovecask_core/crypto.hpp"
#include "dovecask_core/entries.hpp"
#include "dovecask_core/records.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_core/sealing.hpp"
#include "dovecask_core/testing/test_values.hpp"

namespace dovecask::core {
namespace {

using test_values::key_of;

using base::testing::FreedMemoryWatch;

// A marker no other data of the test holds, with enough text around it that its buffers grow several times.
std::string marked(std::string_view marker, size_t padding) { return std::string(marker) + std::string(padding, 'p'); }

std::span<const uint8_t> as_bytes(std::string_view s) { return label_bytes(s); }

// Runs `work` under a watch for the marker and returns the number of freed blocks that held it.
size_t freed_copies(std::string_view marker, const std::function<void()>& work) {
  FreedMemoryWatch watch(as_bytes(marker));
  work();
  watch.stop();
  return watch.hits();
}

// The watch itself: a growing plain vector leaves copies behind, a growing SecretVec does not.
TEST(FreedMemoryWatch, SeesCopiesThatGrowthLeaves) {
  const std::string marker = "marker-plain-vector-5b1f0c";
  EXPECT_GT(freed_copies(marker,
                         [&] {
                           std::vector<uint8_t> v(marker.begin(), marker.end());
                           for (int i = 0; i < 4096; ++i) v.push_back(1);
                           base::secure_zero(v);  // the final buffer is wiped: only the grown-out ones remain
                         }),
            0u);
  EXPECT_EQ(freed_copies(marker,
                         [&] {
                           base::SecretVec v(as_bytes(marker));
                           for (int i = 0; i < 4096; ++i) v.append(std::array<uint8_t, 1>{1});
                         }),
            0u);
}

class PlaintextLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = folder_key.wrap_file_dek(dek, file_id);
    ASSERT_TRUE(w);
    imported = ImportedFile{*w, file_id, pemu::blobs::Hash(std::array<uint8_t, 32>{}), 1, 49};
  }

  FolderRootKey root = key_of<FolderRootKey>(1);
  FolderKey folder_key = key_of<FolderKey>(2);
  SecretBytes dek = key_of<SecretBytes>(4);
  FileId file_id = FileId::from_bytes(std::array<uint8_t, 16>{0xf1});
  FolderId folder_id = FolderId::from_bytes(std::array<uint8_t, 16>{0xd1});
  DeviceSigningKey device = DeviceSigningKey::from_bytes(std::array<uint8_t, 32>{7});
  ImportedFile imported;
};

// Serialising file information for its box: written once into the zeroing buffer.
TEST_F(PlaintextLifetime, ManifestCreateLeavesNoCopyOfTheInformation) {
  const std::string marker = "marker-file-name-9c4e21";
  const FileInfo info = FileInfo(marked(marker, 100)).with_mime("text/plain").with_text(std::string(5000, 't'));
  EXPECT_EQ(freed_copies(marker,
                         [&] {
                           auto m = FileManifest::create(folder_key, folder_id, imported, info, std::nullopt, 1,
                                                         device.public_key());
                           if (!m) std::abort();
                         }),
            0u);
}

// Serialising an entry for its envelope: written once into the zeroing buffer.
TEST_F(PlaintextLifetime, SealEntryLeavesNoCopyOfTheEntry) {
  const std::string marker = "marker-entry-body-3d8a70";
  SignedRecord record;
  record.signer = device.public_key();
  const auto body = marked(marker, 3000);
  record.body.assign(body.begin(), body.end());
  record.signature.assign(64, 0);
  const VaultEntry entry{record};
  const auto meta = key_of<MetaKey>(5);
  const EntryKey doc_key{9};
  EXPECT_EQ(freed_copies(marker,
                         [&] {
                           if (!meta.seal_entry(doc_key, entry)) std::abort();
                         }),
            0u);
}

TEST_F(PlaintextLifetime, PairingBundleLeavesNoCopy) {
  const std::string marker = "marker-bundle-ticket-e27b44";
  const auto account = *AccountSigningKey::from_root(key_of<AccountRootKey>(0x11));
  auto cert = account.issue_device_cert(device.public_key(), "Laptop", 1, std::nullopt);
  auto kem = KemSecretKey::generate();
  ASSERT_TRUE(cert && kem);
  const PairingBundle bundle{*cert, {*cert, *cert}, marked(marker, 2000),
                             *LinkSecrets::from_account(key_of<AccountRootKey>(0x11))};
  const auto request = PairingRequest::make(device.public_key(), kem->public_key, "Laptop");
  EXPECT_EQ(freed_copies(marker,
                         [&] {
                           if (!bundle.seal_for(request, as_bytes("context"))) std::abort();
                         }),
            0u);
}

// What the read paths return is plaintext too: released inside the watch, none of it may stay behind.
TEST_F(PlaintextLifetime, DecryptedResultsAreWipedWhenReleased) {
  const std::string marker = "marker-decrypted-7a3c58";
  const std::string text = marked(marker, 300);
  const auto info = FileInfo(text).with_text(text);
  auto manifest = FileManifest::create(folder_key, folder_id, imported, info, as_bytes(text), 1, device.public_key());
  auto folder = FolderRecord::create(root, folder_id, folder_key, text.substr(0, 200), 1);
  std::vector<uint8_t> file(200000, 'f');
  std::copy(text.begin(), text.end(), file.begin() + 70000);
  auto blob = encrypt_to_vec(dek, file);
  ASSERT_TRUE(manifest && folder && blob);
  auto opener = SegmentOpener::create(dek, std::span(*blob).first(kDcb1HeaderSize));
  ASSERT_TRUE(opener);

  struct Case {
    const char* name;
    std::function<bool()> read;
  };
  const Case cases[] = {
      {"file information", [&] { return manifest->read_info(folder_key).has_value(); }},
      {"thumbnail", [&] { return manifest->read_thumbnail(folder_key).has_value(); }},
      {"folder name", [&] { return folder->read_name(folder_key).has_value(); }},
      {"whole file", [&] { return decrypt_to_vec(dek, *blob).has_value(); }},
      {"one segment",
       [&] { return opener->open(1, std::span(*blob).subspan(kDcb1HeaderSize + kDcb1SealedSegmentSize,
                                                              kDcb1SealedSegmentSize), false).has_value(); }},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(freed_copies(marker, [&] { ok = c.read(); }), 0u) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
}

// A recovery card is a share in text form: the text is held in a zeroing container.
TEST(PlaintextLifetimeCard, CardTextIsWipedWhenReleased) {
  std::array<uint8_t, 8> set{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 32> value;
  value.fill(0x5c);
  const RecoveryShare share(1, set, value);
  const std::string card(share.to_card().view());
  ASSERT_EQ(card.size(), 95u);
  EXPECT_EQ(freed_copies(card,
                         [&] {
                           if (share.to_card().size() != 95) std::abort();
                         }),
            0u);
}

}  // namespace
}  // namespace dovecask::core
