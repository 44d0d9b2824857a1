// Content downloads against a scripted fetcher: one download per hash, who hears what when it ends, missing
// hashes and their later fetches, providers kept in order, forgotten once complete, and capped.
#include "pemu_docs/engine/content.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>

namespace pemu::docs::engine {
namespace {

// Records every start and never ends a download by itself; the tests play that part by calling
// complete.
struct ScriptedFetcher final : ContentFetcher {
  std::set<Hash> complete;
  struct Started {
    NamespaceId ns;
    Hash hash;
    std::vector<pemu_base::PublicKey> providers;
  };
  std::vector<Started> started;
  // Counts the completeness questions, so a test can show that none was asked.
  int asked = 0;

  asio::awaitable<bool> is_complete(Hash hash) override {
    ++asked;
    co_return complete.contains(hash);
  }
  void start(NamespaceId ns, Hash hash, std::shared_ptr<blobs::api::downloader::ContentDiscovery> providers) override {
    // What the downloader would be offered when it starts, read through the discovery interface.
    std::vector<pemu_base::PublicKey> ids;
    // start is not a coroutine, so the provider stream is drained on a context of its own, and run
    // returns only when it is exhausted. The recorded list is therefore what was known at the
    // moment of the start.
    asio::io_context ctx;
    auto stream = providers->find_providers(blobs::HashAndFormat::raw(hash));
    // The lambda is a named variable because its coroutine uses the captures through it; a
    // temporary would be gone before the coroutine runs.
    auto drain = [&]() -> asio::awaitable<void> {
      while (auto id = co_await stream->next()) ids.push_back(*id);
    };
    asio::co_spawn(ctx, drain(), asio::detached);
    ctx.run();
    started.push_back({ns, hash, std::move(ids)});
  }
};

void content_run(asio::awaitable<void> a) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(a), asio::detached);
  ctx.run();
}

// detached discards a result, so a wrapping coroutine stores it in `out`, which is read after run
// has returned.
size_t content_run(asio::awaitable<size_t> a) {
  asio::io_context ctx;
  size_t out = 0;
  auto body = [&](asio::awaitable<size_t> inner) -> asio::awaitable<void> { out = co_await std::move(inner); };
  asio::co_spawn(ctx, body(std::move(a)), asio::detached);
  ctx.run();
  return out;
}

// The same seed gives the same key, so expected providers can be written as content_key(n) again.
pemu_base::PublicKey content_key(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return pemu_base::SecretKey::from_bytes(s).public_key();
}

Hash content_hash(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return Hash::from_bytes(b);
}

const NamespaceId kDocA(std::array<uint8_t, 32>{0xa});
const NamespaceId kDocB(std::array<uint8_t, 32>{0xb});

// The fetcher is declared before the downloads, which keep a reference to it. Both documents are
// registered in the states, since complete treats an unknown one as not allowed to emit.
struct ContentDownloadsTest : ::testing::Test {
  ScriptedFetcher fetcher;
  ContentDownloads downloads{fetcher};
  NamespaceStates states;
  ContentDownloadsTest() {
    states.insert(kDocA);
    states.insert(kDocB);
  }
};

TEST_F(ContentDownloadsTest, TwoDocumentsOneHashOneDownload) {
  const Hash h = content_hash(1);
  content_run(downloads.on_remote_insert(kDocA, h, content_key(1), true, ContentStatus::Complete));
  content_run(downloads.on_remote_insert(kDocB, h, content_key(2), true, ContentStatus::Complete));
  ASSERT_EQ(fetcher.started.size(), 1u);
  EXPECT_EQ(fetcher.started[0].ns, kDocA);
  // Key 2 was recorded only after the first start had drained its stream, and the second insert
  // joined the queue without another start.
  EXPECT_EQ(fetcher.started[0].providers, std::vector{content_key(1)});
  EXPECT_TRUE(downloads.queued().contains_namespace(kDocB));
  // Only B's sync state allows PendingContentReady.
  states.set_may_emit_ready(kDocB, true);
  const auto out = downloads.complete(kDocA, h, true, states);
  // The document named in complete comes first with its event and broadcast. A also waits for
  // nothing now, but its state does not allow the pending event.
  const std::vector<ContentOutput> want = {
      SendEvent{kDocA, live_event::ContentReady{h}},
      BroadcastNeighbors{kDocA, op::ContentReady{h}},
      SendEvent{kDocB, live_event::PendingContentReady{}},
  };
  EXPECT_EQ(out, want);
  EXPECT_FALSE(downloads.queued().contains_namespace(kDocA));
  EXPECT_FALSE(downloads.queued().contains_namespace(kDocB));
  // The content is complete: its providers are gone.
  EXPECT_EQ(downloads.providers().hashes(), 0u);
  // Both senders had been recorded, so the total must fall by two and not by one.
  EXPECT_EQ(downloads.providers().total(), 0u);
  // Both allowed: each gets it once.
  content_run(downloads.on_remote_insert(kDocA, content_hash(2), content_key(1), true, ContentStatus::Complete));
  content_run(downloads.on_remote_insert(kDocB, content_hash(2), content_key(1), true, ContentStatus::Complete));
  states.set_may_emit_ready(kDocA, true);
  states.set_may_emit_ready(kDocB, true);
  const auto both = downloads.complete(kDocA, content_hash(2), true, states);
  // Only the number is checked; the order among the released documents does not matter here.
  EXPECT_EQ(std::ranges::count_if(both, [](const ContentOutput& o) {
              auto* s = std::get_if<SendEvent>(&o);
              return s && std::holds_alternative<live_event::PendingContentReady>(s->event);
            }),
            2);
}

TEST_F(ContentDownloadsTest, ASenderWithoutTheContentAndALaterAnnouncement) {
  const Hash h = content_hash(3);
  content_run(downloads.on_remote_insert(kDocA, h, content_key(1), true, ContentStatus::Missing));
  EXPECT_TRUE(fetcher.started.empty());
  EXPECT_TRUE(downloads.is_missing(h));
  // only_if_missing is set, yet the download starts because the insert above noted the hash as
  // missing.
  content_run(downloads.start_download(kDocA, h, content_key(7), true));  // NeighborContentReady
  ASSERT_EQ(fetcher.started.size(), 1u);
  // Key 1 is absent: a sender without the content is not recorded as a provider.
  EXPECT_EQ(fetcher.started[0].providers, std::vector{content_key(7)});
  EXPECT_FALSE(downloads.is_missing(h));
}

TEST_F(ContentDownloadsTest, AnAnnouncementOfContentNotMissingOnlyRecordsTheProvider) {
  const Hash h = content_hash(4);
  // Nothing wants this hash yet, so with only_if_missing set the call ends after recording the
  // peer.
  content_run(downloads.start_download(kDocA, h, content_key(5), true));
  content_run(downloads.start_download(kDocA, h, content_key(6), true));
  EXPECT_TRUE(fetcher.started.empty());
  EXPECT_EQ(downloads.providers().providers(h), (std::vector{content_key(5), content_key(6)}));
  // The next download of the hash is offered them, in the order recorded.
  content_run(downloads.on_remote_insert(kDocA, h, content_key(1), true, ContentStatus::Complete));
  ASSERT_EQ(fetcher.started.size(), 1u);
  EXPECT_EQ(fetcher.started[0].providers, (std::vector{content_key(5), content_key(6), content_key(1)}));
}

TEST_F(ContentDownloadsTest, AFailureMakesTheHashMissingForEveryWaitingDocument) {
  const Hash h = content_hash(5);
  content_run(downloads.on_remote_insert(kDocA, h, content_key(1), true, ContentStatus::Complete));
  content_run(downloads.on_remote_insert(kDocB, h, content_key(1), true, ContentStatus::Complete));
  const auto out = downloads.complete(kDocA, h, false, states);
  // Neither state allows the pending event, and a failure gives no ContentReady.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(downloads.is_missing(h));
  // A later insert whose sender holds it starts a new download, with every provider so far.
  content_run(downloads.on_remote_insert(kDocA, h, content_key(2), true, ContentStatus::Complete));
  ASSERT_EQ(fetcher.started.size(), 2u);
  // A failure keeps the providers, unlike a success. Key 1 was offered by both documents but is
  // listed once.
  EXPECT_EQ(fetcher.started[1].providers, (std::vector{content_key(1), content_key(2)}));
  downloads.complete(kDocA, h, false, states);
  // Offering a peer once it comes up retries for either document.
  EXPECT_EQ(content_run(downloads.retry_missing(kDocB, content_key(9))), 1u);
  ASSERT_EQ(fetcher.started.size(), 3u);
  EXPECT_EQ(fetcher.started[2].ns, kDocB);
  EXPECT_EQ(fetcher.started[2].providers.back(), content_key(9));
}

TEST_F(ContentDownloadsTest, EmptyContentIsNeverFetched) {
  content_run(downloads.on_remote_insert(kDocA, Hash::empty(), content_key(1), true, ContentStatus::Complete));
  content_run(downloads.on_remote_insert(kDocA, Hash::empty(), content_key(1), true, ContentStatus::Missing));
  content_run(downloads.start_download(kDocA, Hash::empty(), content_key(1), false));
  EXPECT_TRUE(fetcher.started.empty());
  // The empty hash is recognised before the fetcher is asked.
  EXPECT_EQ(fetcher.asked, 0);
  EXPECT_FALSE(downloads.is_missing(Hash::empty()));
  EXPECT_EQ(content_run(downloads.retry_missing(kDocA, content_key(1))), 0u);
}

TEST_F(ContentDownloadsTest, CompleteContentIsNotFetchedAndNoDecisionNoDownload) {
  const Hash h = content_hash(6);
  fetcher.complete.insert(h);
  content_run(downloads.on_remote_insert(kDocA, h, content_key(1), true, ContentStatus::Complete));
  // should_download is false, so this returns before anything is recorded, though the sender holds
  // the content.
  content_run(downloads.on_remote_insert(kDocA, content_hash(7), content_key(1), false, ContentStatus::Complete));
  EXPECT_TRUE(fetcher.started.empty());
  // A complete blob ends start_download before its sender is added.
  EXPECT_EQ(downloads.providers().hashes(), 0u);
}

TEST_F(ContentDownloadsTest, RetryMissingIsBounded) {
  // Makes 40 hashes, with fill bytes 100 to 139, which still fit in uint8_t. The sender lacks the
  // content, so all are only noted as missing.
  for (uint8_t i = 0; i < ContentDownloads::kRetryBatch + 8; ++i)
    content_run(downloads.on_remote_insert(kDocA, content_hash(100 + i), content_key(1), true, ContentStatus::Missing));
  content_run(downloads.on_remote_insert(kDocB, content_hash(99), content_key(1), true, ContentStatus::Missing));
  EXPECT_EQ(content_run(downloads.retry_missing(kDocA, content_key(2))), ContentDownloads::kRetryBatch);
  // Of A's 40 hashes 32 went to the queue and 8 remain, plus the one that only B wants.
  EXPECT_EQ(downloads.missing(), 8u + 1u);
  for (const auto& s : fetcher.started) EXPECT_EQ(s.ns, kDocA);
  EXPECT_EQ(content_run(downloads.retry_missing(kDocA, content_key(2))), 8u);
  // A's hashes are all queued now and no download has ended, so there is nothing left to offer.
  EXPECT_EQ(content_run(downloads.retry_missing(kDocA, content_key(2))), 0u);
  EXPECT_TRUE(downloads.is_missing(content_hash(99)));
}

TEST(ProviderNodes, Caps) {
  ProviderNodes p;
  const Hash h = content_hash(1);
  // Adds keys 1 to 18 under a cap of 16, so keys 1 and 2 drop out and the list runs from 3 to 18.
  for (uint8_t i = 0; i < ProviderNodes::kPerHash + 2; ++i) p.add(h, content_key(static_cast<uint8_t>(i + 1)));
  const auto list = p.providers(h);
  ASSERT_EQ(list.size(), ProviderNodes::kPerHash);
  EXPECT_EQ(list.front(), content_key(3));  // the two oldest made room
  EXPECT_EQ(list.back(), content_key(ProviderNodes::kPerHash + 2));
  p.add(h, content_key(5));  // known: nothing changes
  EXPECT_EQ(p.providers(h), list);
  // Adds 4099 new hashes to the one already there. With a cap of 4096, the first hash and the
  // three oldest of these are evicted.
  for (uint32_t i = 0; i < ProviderNodes::kHashes + 3; ++i) {
    std::array<uint8_t, 32> b{};
    // The counter fills bytes 1 to 4 and makes each hash distinct; the leading 0xee keeps them
    // apart from h, whose bytes are all 1.
    std::memcpy(b.data() + 1, &i, sizeof i);
    b[0] = 0xee;
    p.add(Hash::from_bytes(b), content_key(1));
  }
  EXPECT_EQ(p.hashes(), ProviderNodes::kHashes);
  EXPECT_TRUE(p.providers(h).empty());  // the oldest hash made room
  // One provider for each remaining hash, so the 16 of the evicted h were subtracted as well.
  EXPECT_EQ(p.total(), ProviderNodes::kHashes);
  // Copies share the map.
  ProviderNodes copy = p;
  // Rebuilds the newest hash, counter 4098, which is certain to have survived the evictions.
  copy.forget(Hash::from_bytes([] {
    std::array<uint8_t, 32> b{};
    b[0] = 0xee;
    uint32_t last = ProviderNodes::kHashes + 2;
    std::memcpy(b.data() + 1, &last, sizeof last);
    return b;
  }()));
  EXPECT_EQ(p.hashes(), ProviderNodes::kHashes - 1);
}

TEST(QueuedHashes, RemoveHash) {
  QueuedHashes q;
  // An unknown hash releases nobody and is not an error.
  EXPECT_TRUE(q.remove_hash(content_hash(1)).empty());
  q.insert(content_hash(1), kDocA);
  q.insert(content_hash(2), kDocA);
  q.insert(content_hash(1), kDocB);
  std::vector<NamespaceId> waiting;
  // Both documents waited, but A still waits for hash 2, so only B is released.
  EXPECT_EQ(q.remove_hash(content_hash(1), &waiting), std::vector{kDocB});
  EXPECT_EQ(waiting.size(), 2u);
  EXPECT_TRUE(q.contains_namespace(kDocA));
  EXPECT_FALSE(q.contains_namespace(kDocB));
  EXPECT_EQ(q.remove_hash(content_hash(2)), std::vector{kDocA});
  EXPECT_FALSE(q.contains_hash(content_hash(2)));
}

}  // namespace
}  // namespace pemu::docs::engine
