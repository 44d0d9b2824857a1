// The content fetcher over the real downloader on the in-memory network: a download from the peer that holds
// the blob ends in ContentReady with the blob complete here; from a peer that is not there it ends in failure
// and the hash is missing again; the empty content is complete without asking; a provider source that throws
// is a failed download, not a lost one.
#include "pemu_docs/engine/fetcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pemu_blobs/api/remote/test_peers.hpp"

namespace pemu::docs::engine {
namespace {

namespace dl = blobs::api::downloader;

const NamespaceId kFetchDoc(std::array<uint8_t, 32>{0xf});

pemu_base::PublicKey fetch_key(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return pemu_base::SecretKey::from_bytes(s).public_key();
}

class ThrowingProviders final : public dl::ContentDiscovery {
 public:
  std::string debug() const override { return "ThrowingProviders"; }
  std::unique_ptr<dl::ProviderStream> find_providers(blobs::HashAndFormat) const override {
    throw std::runtime_error("provider source broke");
  }
};

class FetcherRig : public ::testing::Test {
 protected:
  FetcherRig() {
    fetcher.emplace(peers.b(),
                    dl::store_downloader(peers.b(), peers.shared_dialer(),
                                         peers.rt().handle()),
                    peers.rt().handle());
    downloads.emplace(*fetcher);
    states.insert(kFetchDoc);
  }
  ~FetcherRig() override {
    downloads.reset();
    fetcher.reset();
  }
  DownloadDone next() {
    auto done = peers.run(fetcher->next_done());
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  blobs::get_testing::Peers peers;
  std::optional<DownloaderFetcher> fetcher;
  std::optional<ContentDownloads> downloads;
  NamespaceStates states;
};

TEST_F(FetcherRig, ADownloadFromThePeerHoldingTheBlobCompletesIt) {
  std::vector<uint8_t> data(100'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Hash h = peers.add(peers.a(), data);
  EXPECT_FALSE(peers.run(fetcher->is_complete(h)));
  peers.run(downloads->on_remote_insert(kFetchDoc, h, peers.server_id(), true, ContentStatus::Complete));
  EXPECT_EQ(fetcher->running(), 1u);
  const DownloadDone done = next();
  EXPECT_EQ(done.ns, kFetchDoc);
  EXPECT_EQ(done.hash, h);
  ASSERT_TRUE(done.result.has_value()) << done.result.error().to_string();
  states.set_may_emit_ready(kFetchDoc, true);
  const auto out = downloads->complete(done.ns, done.hash, true, states);
  const std::vector<ContentOutput> want = {SendEvent{kFetchDoc, live_event::ContentReady{h}},
                                           BroadcastNeighbors{kFetchDoc, op::ContentReady{h}},
                                           SendEvent{kFetchDoc, live_event::PendingContentReady{}}};
  EXPECT_EQ(out, want);
  EXPECT_TRUE(peers.run(fetcher->is_complete(h)));
  EXPECT_EQ(peers.read(peers.b(), h), data);
  // Complete here: a later insert naming it starts nothing.
  peers.run(downloads->on_remote_insert(kFetchDoc, h, peers.server_id(), true, ContentStatus::Complete));
  EXPECT_EQ(fetcher->running(), 0u);
  EXPECT_FALSE(peers.run(fetcher->next_done()).has_value());
}

TEST_F(FetcherRig, FailuresLeaveTheHashMissingAndTheEmptyContentIsNeverFetched) {
  const Hash h = peers.add(peers.a(), std::vector<uint8_t>(5000, 3));
  // A provider nobody answers for.
  peers.run(downloads->on_remote_insert(kFetchDoc, h, fetch_key(9), true, ContentStatus::Complete));
  DownloadDone done = next();
  EXPECT_FALSE(done.result.has_value());
  EXPECT_TRUE(downloads->complete(done.ns, done.hash, false, states).empty());
  EXPECT_TRUE(downloads->is_missing(h));
  // The holder announces it: fetched from there.
  peers.run(downloads->start_download(kFetchDoc, h, peers.server_id(), true));
  done = next();
  ASSERT_TRUE(done.result.has_value()) << done.result.error().to_string();
  downloads->complete(done.ns, done.hash, true, states);
  EXPECT_FALSE(downloads->is_missing(h));

  EXPECT_TRUE(peers.run(fetcher->is_complete(Hash::empty())));
  peers.run(downloads->on_remote_insert(kFetchDoc, Hash::empty(), peers.server_id(), true, ContentStatus::Complete));
  EXPECT_EQ(fetcher->running(), 0u);

  // A provider source that throws inside the downloader ends the download as a failure of its hash.
  const Hash other = peers.add(peers.a(), std::vector<uint8_t>(300, 4));
  fetcher->start(kFetchDoc, other, std::make_shared<ThrowingProviders>());
  done = next();
  EXPECT_EQ(done.hash, other);
  EXPECT_FALSE(done.result.has_value());
  EXPECT_FALSE(peers.run(fetcher->is_complete(other)));
}

}  // namespace
}  // namespace pemu::docs::engine
