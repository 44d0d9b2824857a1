// Tests of the vault's file storage on a real blob store: tags, round trips of several sizes across a reopen,
// truncated and mismatching blobs, wrong keys, bounded reads, file targets, and what the trace log never shows.
#include "dovecask_core/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/api/tags.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "dovecask_core/testing/vault_fixture.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace dovecask::core {
namespace {

namespace async = base::async;
namespace blobs = pemu::blobs;
using blobs::testing::TempDir;

// A key of 32 equal bytes: the same fill gives the same key for the store and the later read,
// another fill gives a wrong key.
FolderKey folder_key(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return FolderKey::from_bytes(b);
}

// Puts `bytes` into the store as a blob through a verified import, without the vault.
asio::awaitable<bool> put_blob(blobs::api::Store store, blobs::testing::TestBlob blob) {
  blobs::api::Blobs client(store);
  auto op = client.import_weave(blob.hash, blob.size(), 8);
  auto imp = co_await std::move(op);
  if (!imp) co_return false;
  // Sends the blob's items for the full range of chunks, so that the store ends up with the whole
  // blob and not a part of it.
  for (auto& i : blobs::testing::verified_items(blob, hashweave::ChunkRanges::all())) {
    blobs::store::fs::ImportWeaveItem item(std::move(i));
    auto sent = co_await imp->items.send(std::move(item));
    // A refused item only ends the sending; whether the import worked is read from finish() below.
    if (!sent) break;
  }
  auto fin = imp->finish();
  auto done = co_await std::move(fin);
  co_return done.has_value();
}

class VaultTest : public VaultFixture {
 protected:
  // Imports `data` under new file keys made for `key` and gives back the record. Tests read with
  // this record, or alter a copy of it to provoke a failure. It checks with EXPECT because gtest's
  // ASSERT macros need a function that returns void.
  ImportedFile store(const std::vector<uint8_t>& data, const FolderKey& key) {
    auto keys = new_file_keys(key);
    EXPECT_TRUE(keys.has_value());
    auto imported = run(vault_->import_bytes(*keys, data));
    EXPECT_TRUE(imported.has_value()) << imported.error().to_string();
    return *imported;
  }
};

TEST(VaultNames, FileTagAndErrorTexts) {
  std::array<uint8_t, 16> id{};
  // Bytes 0 to 15 differ from each other and are all below 16, so the expected text shows both
  // their order and the leading zero of every byte.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(file_tag(FileId::from_bytes(id)), "dc/file/000102030405060708090a0b0c0d0e0f");
  // The 8 characters of "dc/file/" and two hex digits for each of the 16 id bytes: 8 + 32 = 40.
  EXPECT_EQ(file_tag(FileId::from_bytes(id)).size(), 40u);
  const std::vector<std::pair<VaultError, std::string>> cases = {
      {VaultError::crypto(CryptoError::Truncated), "encrypted file is truncated"},
      {VaultError::key(KeyError::Unwrap), std::string(describe(KeyErrorKind::Unwrap))},
      {VaultError::random("no entropy"), "system random number generator unavailable: no entropy"},
      {VaultError::io("disk on fire"), "i/o error: disk on fire"},
      {VaultError::store("rpc error: closed"), "blob store error: rpc error: closed"},
      {VaultError::mismatch("plaintext length"), "stored data does not match the file record (plaintext length)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST_F(VaultTest, FilesRoundTripThroughTheStoreAndAReopen) {
  const auto key = folder_key(7);
  struct Stored {
    ImportedFile file;
    std::vector<uint8_t> data;
  };
  std::vector<Stored> stored;
  // No bytes, a single byte, exactly one segment of 65536, one byte into a second segment, and 10
  // MiB, which is 160 full segments.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    auto data = plaintext(size, size + 1);
    auto file = store(data, key);
    EXPECT_EQ(file.size, size);
    EXPECT_EQ(file.stored_size, *dcb1_blob_size(size));
    if (size == 0) {
      // What sealing adds even when there is no plaintext. The record of 5 plaintext and 53 stored
      // bytes in AWrongFolderKeyReadsNoBlobByte has the same 48 on top.
      EXPECT_EQ(file.stored_size, 48u);
    }
    EXPECT_TRUE(*run(vault_->contains(file.blob_hash)));
    auto back = run(vault_->read_to_vec(file, key));
    // Has to stop the test here, since the comparison below dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin(), back->bytes().end()));
    stored.push_back({file, std::move(data)});
  }
  // From here on only the saved records and the folder key are carried over, so the reads depend
  // on what the first vault left on disk.
  reopen();
  for (const auto& s : stored) {
    SCOPED_TRACE(s.file.size);
    auto back = run(vault_->read_to_vec(s.file, key));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), back->bytes().begin(), back->bytes().end()));
    // The file's tag holds the blob.
    blobs::api::Tags tags(vault_->store());
    auto listed = run(tags.list_with_opts({.raw = true}));
    ASSERT_TRUE(listed.has_value());
    auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& t) {
      // A listed entry may hold an error instead of a tag, so it is tested before its name is
      // read.
      return t && t->name == blobs::Tag(file_tag(s.file.file_id));
    });
    ASSERT_NE(found, listed->end());
    EXPECT_EQ((*found)->value, blobs::HashAndFormat::raw(s.file.blob_hash));
  }
}

TEST_F(VaultTest, ReadFailures) {
  const auto key = folder_key(9);
  auto data = plaintext(70000, 3);
  const auto file = store(data, key);
  // A blob shorter than a header.
  const auto tiny = blobs::testing::TestBlob::make(20, 4);
  ASSERT_TRUE(run(put_blob(vault_->store(), tiny)));
  // Keeps the valid wrapped key and swaps only the hash, so the key still unwraps and the failure
  // comes from the 20 byte blob.
  ImportedFile truncated = file;
  truncated.blob_hash = tiny.hash;
  struct Case {
    const char* name;
    ImportedFile file;
    FolderKey key;
    std::string message;
  };
  // 70001 and 69999 bytes both take two segments, just like the true 70000, so the number of
  // segments cannot give the wrong size away; the plaintext length has to be compared.
  ImportedFile longer = file;
  longer.size += 1;
  ImportedFile shorter = file;
  shorter.size -= 1;
  const std::vector<Case> cases = {
      {"truncated", truncated, key, "encrypted file is truncated"},
      {"recorded size + 1", longer, key, "stored data does not match the file record (plaintext length)"},
      {"recorded size - 1", shorter, key, "stored data does not match the file record (plaintext length)"},
      {"wrong folder key", file, folder_key(10), std::string(describe(KeyErrorKind::Unwrap))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(vault_->read_to_vec(c.file, c.key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A wrong folder key fails before the store is asked for anything.
TEST(VaultKeys, AWrongFolderKeyReadsNoBlobByte) {
  auto rt = async::testing::make_runtime(2);
  auto commands = std::make_shared<std::atomic<int>>(0);
  auto ends = async::channel<blobs::store::fs::Command>(4);
  // Stands in for the store: counts each command and drops it unanswered. The receiver and the
  // counter are passed by value so that the coroutine's frame owns them while it runs on the
  // runtime.
  auto count = [](async::Receiver<blobs::store::fs::Command> rx,
                  std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await rx.recv();
      // An empty result means that the channel has closed, which ends the loop.
      if (!c) break;
      n->fetch_add(1);
    }
  };
  rt->handle().spawn(count(std::move(ends.second), commands));
  Vault vault{blobs::api::Store(std::move(ends.first))};
  auto keys = new_file_keys(folder_key(1));
  ASSERT_TRUE(keys.has_value());
  // The key was wrapped under folder key 1 and is read with folder key 2 below. The hash and sizes
  // are mere fillers, as the read must fail before they matter.
  ImportedFile file{keys->wrapped_key, keys->file_id, blobs::Hash::empty(), 5, 53};
  auto r = rt->block_on(vault.read_to_vec(file, folder_key(2)));
  ASSERT_FALSE(r.has_value());
  // A Key error and not a Store error: the read stopped at the unwrap.
  EXPECT_EQ(r.error().kind(), VaultErrorKind::Key);
  EXPECT_EQ(r.error().message(), "key unwrap failed: wrong key or corrupted data");
  EXPECT_EQ(commands->load(), 0);
}

// The blob is plain test bytes, not a sealed file, because read_up_to only gathers bytes. 65552 is
// a full segment of 65536 with its 16 byte tag.
TEST_F(VaultTest, ReadUpToTakesWholeSegmentsThenTheRestThenNothing) {
  const auto blob = blobs::testing::TestBlob::make(70000, 5);
  ASSERT_TRUE(run(put_blob(vault_->store(), blob)));
  auto reader = blobs::api::Blobs(vault_->store()).reader_with_opts({blob.hash});
  // Holds the reader by reference, so the reader must outlive it; its position carries over from
  // one piece to the next.
  const AppendRead read = [&reader](blobs::api::ReadBuf& b) { return reader.read(b); };
  std::vector<size_t> sizes;
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    auto piece = run(read_up_to(read, 65552));
    ASSERT_TRUE(piece.has_value());
    sizes.push_back(piece->size());
    all.insert(all.end(), piece->bytes().begin(), piece->bytes().end());
  }
  // 70000 - 65552 = 4448 bytes are left for the second piece, and the empty third one marks the
  // end.
  EXPECT_EQ(sizes, (std::vector<size_t>{65552, 4448, 0}));
  EXPECT_EQ(all, blob.data);
}

TEST_F(VaultTest, ReadToPathRenamesOnlyAfterTheWholeRead) {
  const auto key = folder_key(3);
  auto data = plaintext(200000, 6);
  const auto file = store(data, key);
  // A directory of its own, apart from the store's files under dir_, so that the count at the end
  // sees only what read_to_path leaves.
  const auto target = dir_.path() / "out" / "file.bin";
  std::filesystem::create_directories(target.parent_path());
  auto ok = run(vault_->read_to_path(file, key, target));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, data.size());
  std::ifstream in(target, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A read that fails at its end leaves neither the target nor a temp file.
  ImportedFile longer = file;
  // 200001 bytes still take four segments, as 200000 do, so the count of segments does not reveal
  // the wrong length.
  longer.size += 1;
  const auto failed_target = target.parent_path() / "failed.bin";
  auto bad = run(vault_->read_to_path(longer, key, failed_target));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(std::filesystem::exists(failed_target));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // file.bin alone
}

// Imports and reads at trace level: neither the plaintext nor the data key shows in any record.
TEST_F(VaultTest, TraceLogsShowNeitherPlaintextNorDataKeys) {
  const auto key = folder_key(4);
  // Attached before the import and kept until the records are checked, so both operations are
  // captured.
  std::vector<std::unique_ptr<blobs::testing::LogLines>> captures;
  // The client side: the store itself only ever sees the encrypted blob (and its threads may log while a
  // capture is attached, which the capture does not allow).
  for (const char* target : {"dovecask_core::vault", "pemu_blobs::api::blobs", "pemu_blobs::api::tags"})
    captures.push_back(std::make_unique<blobs::testing::LogLines>(target));
  const std::string marker = "SECRET PLAINTEXT 0123456789abcdef";
  std::vector<uint8_t> data(marker.begin(), marker.end());
  auto keys = new_file_keys(key);
  ASSERT_TRUE(keys.has_value());
  std::string dek_hex;
  for (uint8_t b : keys->data_key.bytes()) dek_hex += fmt::format("{:02x}", b);
  auto file = run(vault_->import_bytes(*keys, data));
  ASSERT_TRUE(file.has_value());
  auto back = run(vault_->read_to_vec(*file, key));
  ASSERT_TRUE(back.has_value());
  size_t records = 0;
  for (const auto& c : captures) {
    for (const auto& [level, text] : c->records()) {
      ++records;
      EXPECT_EQ(text.find(marker), std::string::npos) << text;
      // Also catches a record that shows only the start of the plaintext.
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find(dek_hex), std::string::npos) << text;
      // Sixteen hex digits are the first 8 bytes of the key, which catches a shortened print of
      // it.
      EXPECT_EQ(text.find(dek_hex.substr(0, 16)), std::string::npos) << text;
    }
  }
  // Without any record the loops above would check nothing and the test would pass emptily.
  EXPECT_GT(records, 0u);  // the capture saw the operations
}

}  // namespace
}  // namespace dovecask::core
