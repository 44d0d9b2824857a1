// Tests of large files streamed into the store piece by piece: the stored blob is exactly the sealed file for
// every piece size, its tag is set and no temp tag is left, and a store that ends the import fails it.
#include "dovecask_core/vault_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "dovecask_core/vault_parallel.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/tags.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "dovecask_core/testing/vault_fixture.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace dovecask::core {
namespace {

namespace async = base::async;
namespace blobs = pemu::blobs;
namespace proto = blobs::api::proto;
using blobs::testing::TempDir;

constexpr size_t kSeg = kDcb1SegmentSize;

class StreamedImport : public VaultFixture {
 protected:
  // The value of tag `name`, if it is set.
  std::optional<blobs::HashAndFormat> tag_value(const std::string& name) {
    auto listed = run(blobs::api::Tags(vault_->store()).list_with_opts({.raw = true}));
    EXPECT_TRUE(listed.has_value());
    for (const auto& t : *listed)
      if (t && t->name == blobs::Tag(name)) return t->value;
    return std::nullopt;
  }
};

// Whatever the piece size (a piece of one segment, pieces that do not divide the file, one piece for all), the
// store holds byte for byte what sealing the whole file at once gives, under its tag, with no temp tag left.
TEST_F(StreamedImport, StoresExactlyTheSealedFileUnderItsTag) {
  auto key = SecretBytes::generate();
  ASSERT_TRUE(key.has_value());
  for (size_t size : {size_t{1}, kSeg, kSeg + 1, 5 * kSeg + 4321, 40 * kSeg}) {
    const auto data = plaintext(size, size + 5);
    auto sealer = SegmentSealer::create(*key);
    ASSERT_TRUE(sealer.has_value());
    auto expected = detail::seal_blob(*sealer, data, 1);
    ASSERT_TRUE(expected.has_value());
    for (uint64_t piece : {uint64_t{1}, uint64_t{3}, detail::kStreamSegments, uint64_t{1000}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << piece << " segments");
      const std::string tag = "dc/file/test-" + std::to_string(size) + "-" + std::to_string(piece);
      auto value = run(detail::import_sealed_stream(vault_->store(), *sealer, data, tag, piece));
      ASSERT_TRUE(value.has_value()) << value.error().to_string();
      auto stored = run(blobs::api::Blobs(vault_->store()).get_bytes(value->hash));
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(std::equal(expected->begin(), expected->end(), stored->span().begin(), stored->span().end()));
      EXPECT_EQ(tag_value(tag), *value);
      auto temps = run(blobs::api::Tags(vault_->store()).list_temp_tags());
      ASSERT_TRUE(temps.has_value());
      EXPECT_TRUE(temps->empty());
    }
  }
}

// A large file goes through the stream and reads back, also after the store is reopened; the trace says so
// without its bytes or key.
TEST_F(StreamedImport, ALargeVaultFileIsStreamedAndReadsBack) {
  std::array<uint8_t, 32> kb{};
  kb.fill(7);
  const auto folder = FolderKey::from_bytes(kb);
  const size_t size = 2 * detail::kSegmentsPerPart * kSeg + 777;
  const auto data = plaintext(size, 9);
  auto keys = new_file_keys(folder);
  ASSERT_TRUE(keys.has_value());
  std::optional<ImportedFile> file;
  {
    blobs::testing::LogLines lines("dovecask_core::vault");
    auto imported = run(vault_->import_bytes(*keys, data));
    ASSERT_TRUE(imported.has_value()) << imported.error().to_string();
    file = *imported;
    const auto traced = lines.at(spdlog::level::trace);
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(),
                            [](const std::string& t) { return t.find("streamed") != std::string::npos; }));
  }
  EXPECT_EQ(file->stored_size, *dcb1_blob_size(size));
  EXPECT_EQ(tag_value(file_tag(file->file_id)), blobs::HashAndFormat::raw(file->blob_hash));
  vault_.reset();
  auto reopened = Vault::open(dir_.path());
  ASSERT_TRUE(reopened.has_value());
  vault_.emplace(std::move(*reopened));
  auto back = run(vault_->read_to_vec(*file, folder));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back->bytes().begin(), back->bytes().end()));
}

// A store that takes `pieces` pieces of a byte-stream import and then ends it as `end` says; other commands go
// unanswered.
enum class StoreEnd { Fails, ClosesWithoutAWord };

asio::awaitable<void> serve_imports(async::Receiver<blobs::store::fs::Command> rx, size_t pieces, StoreEnd end) {
  for (;;) {
    auto c = co_await rx.recv();
    if (!c) break;
    auto* imp = std::get_if<blobs::store::fs::cmd::ImportByteStream>(&*c);
    if (!imp) continue;
    for (size_t i = 0; i < pieces; ++i) {
      auto update = co_await imp->rx.recv();
      if (!update) break;
    }
    if (end == StoreEnd::Fails) {
      proto::AddProgressItem failed{proto::AddProgressItem::Failed{
          blobs::api::IoError(blobs::api::IoKind::StorageFull, "no space left")}};
      (void)co_await imp->tx.send(std::move(failed));
    }
    // Dropping both ends here: the sender's further pieces are refused and its progress ends.
  }
}

TEST(StreamedImportFake, AStoreThatEndsTheImportFailsIt) {
  auto key = SecretBytes::generate();
  ASSERT_TRUE(key.has_value());
  auto sealer = SegmentSealer::create(*key);
  ASSERT_TRUE(sealer.has_value());
  const auto data = plaintext(30 * kSeg + 5, 4);
  struct Case {
    const char* name;
    size_t pieces;
    StoreEnd end;
  };
  const std::vector<Case> cases = {
      {"fails at once", 0, StoreEnd::Fails},
      {"fails after two pieces", 2, StoreEnd::Fails},
      {"closes after three pieces", 3, StoreEnd::ClosesWithoutAWord},
      {"closes after every piece", 100, StoreEnd::ClosesWithoutAWord},
  };
  auto rt = async::testing::make_runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = async::channel<blobs::store::fs::Command>(4);
    rt->handle().spawn(serve_imports(std::move(ends.second), c.pieces, c.end));
    const blobs::api::Store store(std::move(ends.first));
    auto r = rt->block_on(detail::import_sealed_stream(store, *sealer, data, "dc/file/x", 4));
    ASSERT_FALSE(r.has_value());
    // The text the client's own wait for a tag gives for a failed or unfinished import.
    EXPECT_EQ(r.error().kind(), VaultErrorKind::Store);
    EXPECT_EQ(r.error().message(), "blob store error: inner error: Error::Io");
  }
}

}  // namespace
}  // namespace dovecask::core
