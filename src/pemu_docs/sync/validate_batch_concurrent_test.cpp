// Batch validation: the same verdict as validate_entry for every entry, whatever the batch size and number of
// threads; keys asked once per id and only on the constructing thread; verdicts asked out of the workers' order;
// an unfinished batch destroyed cleanly.
#include "pemu_docs/sync/validate_batch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::sync {
namespace {

using testing::make_entry;

constexpr uint64_t kNow = 1'000'000;

// Counts the questions, and notes whether any came from another thread than the one that built it.
class CountingKeys final : public PublicKeyStore {
 public:
  std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(std::span<const uint8_t, 32> id) override {
    if (std::this_thread::get_id() != owner_) other_thread = true;
    std::array<uint8_t, 32> k;
    std::ranges::copy(id, k.begin());
    asked.push_back(k);
    return pemu_base::PublicKey::from_bytes(id);
  }
  std::vector<std::array<uint8_t, 32>> asked;
  bool other_thread = false;

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

// `n` entries of two authors; every seventh one spoilt in a way validate_entry refuses.
std::vector<Received> batch(size_t n) {
  const NamespaceSecret ns = testing::namespace_from_seed(1);
  const Author a1 = testing::author_from_seed(1), a2 = testing::author_from_seed(2);
  std::vector<Received> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string key = "k/" + std::to_string(i);
    SignedEntry e = make_entry(ns, i % 2 ? a1 : a2, key, 100 + i, "v");
    switch (i % 7 == 3 ? (i / 7) % 3 : 3) {
      case 0:  // a signature over other bytes
        e.signature.author_signature = make_entry(ns, a1, "other", 5, "v").signature.author_signature;
        break;
      case 1:
        e = make_entry(testing::namespace_from_seed(9), a1, key, 100 + i, "v");
        break;
      case 2:
        e = make_entry(ns, a1, key, kNow + kMaxTimestampFutureShiftUs + 1, "v");
        break;
      default:
        break;
    }
    out.emplace_back(std::move(e), i % 3 ? ContentStatus::Complete : ContentStatus::Missing);
  }
  return out;
}

std::vector<const Received*> pointers(const std::vector<Received>& v) {
  std::vector<const Received*> out;
  for (const auto& e : v) out.push_back(&e);
  return out;
}

std::vector<uint8_t> one_by_one(const std::vector<Received>& v) {
  UncachedKeys keys;
  const NamespaceId ns = testing::namespace_from_seed(1).id();
  std::vector<uint8_t> out;
  for (const auto& [e, status] : v) out.push_back(validate_entry(kNow, keys, ns, e, SyncOrigin{{}, status}) ? 1 : 0);
  return out;
}

TEST(ValidateBatch, VerdictsMatchValidateEntryForEverySizeAndThreadCount) {
  const NamespaceId ns = testing::namespace_from_seed(1).id();
  const std::vector<size_t> sizes = {0, 1, kValidationChunk - 1, 2 * kMinEntriesPerThread, 1'000};
  const std::vector<unsigned> threads = {0, 1, 3, 16};
  for (size_t n : sizes) {
    const auto entries = batch(n);
    const auto ptrs = pointers(entries);
    const auto want = one_by_one(entries);
    if (n >= 1'000) {
      ASSERT_GT(std::count(want.begin(), want.end(), 0), 100) << "the fixture spoils some entries";
    }
    for (unsigned t : threads) {
      SCOPED_TRACE("n=" + std::to_string(n) + " threads=" + std::to_string(t));
      CountingKeys keys;
      EXPECT_EQ(validate_entries(kNow, keys, ns, ptrs, PeerId{}, t), want);
      EXPECT_FALSE(keys.other_thread);
      // Once per distinct id of the entries in the namespace: the namespace and the two authors.
      const std::set<std::array<uint8_t, 32>> distinct(keys.asked.begin(), keys.asked.end());
      EXPECT_EQ(keys.asked.size(), distinct.size());
      EXPECT_EQ(keys.asked.size(), n == 0 ? 0u : n == 1 ? 2u : 3u);
    }
  }
}

TEST(ValidateBatch, VerdictsAskedBackwardsAndAnUnfinishedBatchDestroyed) {
  const NamespaceId ns = testing::namespace_from_seed(1).id();
  const auto entries = batch(1'000);
  const auto ptrs = pointers(entries);
  const auto want = one_by_one(entries);
  {
    CountingKeys keys;
    EntryValidation v(kNow, keys, ns, ptrs, PeerId{}, 4);
    ASSERT_EQ(v.size(), entries.size());
    // From the end: the caller takes chunks the workers have not reached, and waits for those they hold.
    for (size_t i = entries.size(); i-- > 0;) EXPECT_EQ(v.valid(i), want[i] != 0) << i;
  }
  for (size_t asked : {size_t{0}, size_t{1}, size_t{500}}) {
    CountingKeys keys;
    EntryValidation v(kNow, keys, ns, ptrs, PeerId{}, 8);
    for (size_t i = 0; i < asked; ++i) EXPECT_EQ(v.valid(i), want[i] != 0) << i;
    // Destroyed here with chunks unchecked: the workers stop and are joined before `entries` goes.
  }
}

TEST(ValidateBatch, ThreadsOnlyForBatchesWorthThem) {
  EXPECT_EQ(validation_threads(0, 8), 0u);
  EXPECT_EQ(validation_threads(2 * kMinEntriesPerThread - 1, 8), 0u);
  EXPECT_EQ(validation_threads(2 * kMinEntriesPerThread, 8), 2u);
  EXPECT_EQ(validation_threads(100 * kMinEntriesPerThread, 8), 8u);
  EXPECT_EQ(validation_threads(100 * kMinEntriesPerThread, 3), 3u);
  EXPECT_GE(validation_threads(100 * kMinEntriesPerThread), 1u);
  EXPECT_LE(validation_threads(100 * kMinEntriesPerThread), 8u);
}

}  // namespace
}  // namespace pemu::docs::sync
