// Tests of whole files sealed on several threads and read back through several verified exports of a real store:
// the same bytes as the one-thread walk for every split, and failures that return no plaintext.
#include "dovecask_core/vault_parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "dovecask_core/testing/vault_fixture.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace dovecask::core {
namespace {

namespace async = base::async;
namespace blobs = pemu::blobs;
using blobs::testing::TempDir;


FolderKey parallel_folder_key(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return FolderKey::from_bytes(b);
}

TEST(VaultParts, PartsCoverEverySegmentOnceInOrder) {
  for (uint64_t segments : {1ull, 2ull, 7ull, 64ull, 1000ull, 4097ull}) {
    for (unsigned parts : {1u, 2u, 3u, 8u}) {
      if (parts > segments) continue;
      SCOPED_TRACE(testing::Message() << segments << " segments in " << parts << " parts");
      EXPECT_EQ(detail::part_begin(segments, parts, 0), 0u);
      EXPECT_EQ(detail::part_begin(segments, parts, parts), segments);
      for (unsigned k = 0; k < parts; ++k) {
        const uint64_t len = detail::part_begin(segments, parts, k + 1) - detail::part_begin(segments, parts, k);
        EXPECT_GE(len, segments / parts);
        EXPECT_LE(len, segments / parts + 1);
      }
    }
  }
  // Small files stay on one thread; large ones use a few, never more than the cap.
  EXPECT_EQ(detail::parallel_parts(1), 1u);
  EXPECT_EQ(detail::parallel_parts(2 * detail::kSegmentsPerPart - 1), 1u);
  EXPECT_LE(detail::parallel_parts(uint64_t{1} << 30), detail::kMaxParts);
  EXPECT_GE(detail::parallel_parts(uint64_t{1} << 30), 1u);
}

// Sealing in parts gives the bytes of the one-thread walk with the same sealer, whatever the split.
TEST(VaultParts, SealedInPartsEqualsSealedOnOneThread) {
  auto key = SecretBytes::generate();
  ASSERT_TRUE(key.has_value());
  for (size_t size : {size_t{0}, size_t{1}, kDcb1SegmentSize, kDcb1SegmentSize + 1, 2 * kDcb1SegmentSize, 9 * kDcb1SegmentSize + 123, 130 * kDcb1SegmentSize}) {
    const auto data = plaintext(size, size + 11);
    auto sealer = SegmentSealer::create(*key);
    ASSERT_TRUE(sealer.has_value());
    std::vector<uint8_t> expected(*dcb1_blob_size(size));
    std::copy(sealer->header().begin(), sealer->header().end(), expected.begin());
    ASSERT_TRUE(detail::seal_segments(*sealer, data, 0, std::span(expected).subspan(kDcb1HeaderSize)).has_value());
    for (unsigned parts : {1u, 2u, 3u, 8u, 50u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in " << parts << " parts");
      auto sealed = detail::seal_blob(*sealer, data, parts);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(*sealed, expected);
      auto opened = decrypt_to_vec(*key, *sealed);
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), opened->bytes().begin(), opened->bytes().end()));
    }
  }
}

class VaultPartsStore : public VaultFixture {
 protected:
  // The opener of a stored file's blob, from its header.
  SegmentOpener opener_of(const ImportedFile& file, const SecretBytes& dek) {
    auto bytes = run(blobs::api::Blobs(vault_->store()).get_bytes(file.blob_hash));
    EXPECT_TRUE(bytes.has_value());
    auto opener = SegmentOpener::create(dek, bytes->span().first(kDcb1HeaderSize));
    EXPECT_TRUE(opener.has_value());
    return std::move(*opener);
  }
};

// Every split of a stored file reads back its plaintext: parts that end inside an export's item, a full last
// segment, and more parts than there are segments.
TEST_F(VaultPartsStore, ReadInPartsGivesThePlaintextForEverySplit) {
  const auto key = parallel_folder_key(5);
  for (size_t size : {size_t{1}, kDcb1SegmentSize, kDcb1SegmentSize + 1, 2 * kDcb1SegmentSize, 5 * kDcb1SegmentSize + 4321, 40 * kDcb1SegmentSize + 7}) {
    const auto data = plaintext(size, size + 3);
    auto keys = new_file_keys(key);
    ASSERT_TRUE(keys.has_value());
    auto file = run(vault_->import_bytes(*keys, data));
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    for (unsigned parts : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in " << parts << " parts");
      auto back = run(detail::read_blob_in_parts(blobs::api::Blobs(vault_->store()), file->blob_hash,
                                                 opener_of(*file, keys->data_key), size, parts));
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin(), back->bytes().end()));
    }
  }
}

// A large file read through read_to_vec: its parts fail together, with the segment's error, and nothing of the
// plaintext comes back; a record whose size the stored blob does not match is read one segment after another
// and fails as a mismatch.
TEST_F(VaultPartsStore, ALargeFileReadFailsWholeWithTheSegmentsError) {
  const auto key = parallel_folder_key(6);
  const size_t size = 3 * detail::kSegmentsPerPart * kDcb1SegmentSize + 999;
  const auto data = plaintext(size, 8);
  auto keys = new_file_keys(key);
  ASSERT_TRUE(keys.has_value());
  auto file = run(vault_->import_bytes(*keys, data));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  {
    // The whole file in parts (three, or as many threads as the machine has), and its plaintext.
    const unsigned parts = detail::parallel_parts(dcb1_segment_count(size));
    EXPECT_EQ(parts, std::min(3u, std::max(1u, std::thread::hardware_concurrency())));
    blobs::testing::LogLines lines("dovecask_core::vault");
    auto back = run(vault_->read_to_vec(*file, key));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin(), back->bytes().end()));
    const auto traced = lines.at(spdlog::level::trace);
    const std::string in_parts = ", " + std::to_string(parts) + " parts";
    EXPECT_EQ(std::any_of(traced.begin(), traced.end(),
                          [&](const std::string& t) { return t.find(in_parts) != std::string::npos; }),
              parts > 1);
  }

  // Another file's key, rightly wrapped for that file: it unwraps, and every segment fails to open.
  auto other = new_file_keys(key);
  ASSERT_TRUE(other.has_value());
  ImportedFile wrong_key = *file;
  wrong_key.wrapped_key = other->wrapped_key;
  wrong_key.file_id = other->file_id;
  ImportedFile longer = *file, shorter = *file;
  longer.size += 1;
  shorter.size -= 1;
  struct Case {
    const char* name;
    ImportedFile file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another file's key", wrong_key, "file failed integrity check: wrong key or corrupted data"},
      {"recorded size + 1", longer, "stored data does not match the file record (plaintext length)"},
      {"recorded size - 1", shorter, "stored data does not match the file record (plaintext length)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(vault_->read_to_vec(c.file, key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same wrong key straight on the parts: the failure is the result, whichever part meets it first.
  auto in_parts = run(detail::read_blob_in_parts(blobs::api::Blobs(vault_->store()), file->blob_hash,
                                                 opener_of(*file, other->data_key), size, 4));
  ASSERT_FALSE(in_parts.has_value());
  EXPECT_EQ(in_parts.error().kind(), VaultErrorKind::Crypto);
}

// A blob the store does not hold fails the parts' read with the store's error.
TEST_F(VaultPartsStore, AMissingBlobFailsTheReadInParts) {
  auto keys = new_file_keys(parallel_folder_key(2));
  ASSERT_TRUE(keys.has_value());
  const auto data = plaintext(4 * kDcb1SegmentSize, 1);
  auto file = run(vault_->import_bytes(*keys, data));
  ASSERT_TRUE(file.has_value());
  auto opener = opener_of(*file, keys->data_key);
  const auto absent = blobs::testing::TestBlob::make(*dcb1_blob_size(data.size()), 77);
  auto r = run(detail::read_blob_in_parts(blobs::api::Blobs(vault_->store()), absent.hash, std::move(opener),
                                          data.size(), 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultErrorKind::Io);
}

// A store that answers each verified export with the items `script` makes of the bytes of the asked chunks of
// `blob` ([begin, end): whole chunks, the last cut at the blob's end).
using ExportScript =
    std::function<std::vector<hashweave::EncodedItem>(uint64_t begin, uint64_t end, const std::vector<uint8_t>& blob)>;

asio::awaitable<void> serve_exports(async::Receiver<blobs::store::fs::Command> rx, std::vector<uint8_t> blob,
                                    ExportScript script) {
  for (;;) {
    auto c = co_await rx.recv();
    if (!c) break;
    auto* e = std::get_if<blobs::store::fs::cmd::ExportWeave>(&*c);
    const auto bounds = e ? e->request.ranges.boundaries() : std::span<const uint64_t>{};
    if (bounds.size() != 2) continue;  // anything else goes unanswered (its reply is dropped)
    const uint64_t begin = bounds[0] * hashweave::kChunkLen;
    const uint64_t end = std::min<uint64_t>(bounds[1] * hashweave::kChunkLen, blob.size());
    for (auto& item : script(begin, end, blob)) {
      auto sent = co_await e->tx.send(std::move(item));
      if (!sent) break;
    }
  }
}

// The honest answer (parents left out, which the reader does not look at): the size, the range in leaves of up
// to a 16 KiB chunk group at their offsets, and the end.
std::vector<hashweave::EncodedItem> honest(uint64_t begin, uint64_t end, const std::vector<uint8_t>& blob) {
  using Item = hashweave::EncodedItem;
  std::vector<Item> items{Item{Item::Size{blob.size()}}};
  for (uint64_t at = begin; at < end;) {
    const uint64_t n = std::min<uint64_t>(16384 - at % 16384, end - at);
    items.push_back(Item{hashweave::Leaf{at, hashweave::Bytes::copy_from(std::span(blob).subspan(at, n))}});
    at += n;
  }
  items.push_back(Item{Item::End{}});
  return items;
}

// Exports that break their contract fail the read with a clear error, and no plaintext comes back; the honest
// answer of the same fake gives the plaintext.
TEST(VaultPartsFake, ExportsThatBreakTheirContractFailTheRead) {
  using Item = hashweave::EncodedItem;
  auto key = SecretBytes::generate();
  ASSERT_TRUE(key.has_value());
  const auto data = plaintext(5 * kDcb1SegmentSize + 100, 21);
  auto sealer = SegmentSealer::create(*key);
  ASSERT_TRUE(sealer.has_value());
  auto sealed = detail::seal_blob(*sealer, data, 1);
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    const char* name;
    ExportScript script;
    std::optional<std::string> error;  // none: the read succeeds
  };
  const std::vector<Case> cases = {
      {"honest", honest, std::nullopt},
      {"ends half way",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) { return honest(b, b + (e - b) / 2, blob); },
       "i/o error: blob export ended before its range"},
      {"nothing at all", [](uint64_t, uint64_t, const std::vector<uint8_t>&) { return std::vector<Item>{}; },
       "i/o error: blob export ended before its range"},
      {"a leaf one byte late",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto items = honest(b, e, blob);
         std::get<hashweave::Leaf>(items[1].item).offset += 1;
         return items;
       },
       "i/o error: blob export gave bytes outside the range asked for"},
      {"a leaf left out",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto items = honest(b, e, blob);
         items.erase(items.begin() + 2);
         return items;
       },
       "i/o error: blob export gave bytes outside the range asked for"},
      {"a leaf past the range",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto items = honest(b, e, blob);
         auto& last = std::get<hashweave::Leaf>(items[items.size() - 2].item);
         std::vector<uint8_t> longer(last.data.span().begin(), last.data.span().end());
         longer.push_back(0);
         last.data = hashweave::Bytes::from_vector(std::move(longer));
         return items;
       },
       "i/o error: blob export gave bytes outside the range asked for"},
      {"another size",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto items = honest(b, e, blob);
         items[0] = Item{Item::Size{blob.size() + 1}};
         return items;
       },
       "stored data does not match the file record (blob size)"},
      {"the store's failure",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto items = honest(b, b + (e - b) / 3, blob);
         items.back() = Item{hashweave::EncodeError::io(hashweave::IoError(hashweave::IoErrorKind::Other, "disk gone"))};
         return items;
       },
       "i/o error: Error::Io: disk gone"},
      {"a flipped ciphertext byte",
       [](uint64_t b, uint64_t e, const std::vector<uint8_t>& blob) {
         auto copy = blob;
         copy[e - 1] ^= 1;
         return honest(b, e, copy);
       },
       "file failed integrity check: wrong key or corrupted data"},
  };
  auto rt = async::testing::make_runtime(2);
  for (const auto& c : cases) {
    for (unsigned parts : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << parts << " parts");
      auto ends = async::channel<blobs::store::fs::Command>(4);
      rt->handle().spawn(serve_exports(std::move(ends.second), *sealed, c.script));
      blobs::api::Blobs client{blobs::api::Store(std::move(ends.first))};
      auto opener = SegmentOpener::create(*key, sealer->header());
      ASSERT_TRUE(opener.has_value());
      auto back = rt->block_on(detail::read_blob_in_parts(client, blobs::Hash::empty(), std::move(*opener),
                                                          data.size(), parts));
      if (!c.error) {
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin(), back->bytes().end()));
      } else {
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error().message(), *c.error);
      }
    }
  }
}

}  // namespace
}  // namespace dovecask::core
