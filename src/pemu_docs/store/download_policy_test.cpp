// Download policies: the two example encodings, round trips, refusals and the matches table.
#include "pemu_docs/store/download_policy.hpp"

#include <gtest/gtest.h>

namespace pemu::docs::store {
namespace {

// Pins down the byte format of policies and their decisions on keys. Policies are encoded through
// a fresh writer and decoded again, malformed inputs must come back as errors, and a table runs
// keys around each filter's edges through the matching. The helpers build keys from text and
// entries in which only the key varies.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> encode(const DownloadPolicy& p) {
  base::codec::Writer w;
  p.encode(w);
  return w.take();
}

// The ids and the record stay at their defaults because a policy looks at the key alone.
Entry entry_with_key(std::string_view key) {
  return Entry{RecordIdentifier::make(NamespaceId{}, AuthorId{}, b(key)), Record{}};
}

TEST(DownloadPolicy, ExampleEncodings) {
  const DownloadPolicy def;
  const auto exact = DownloadPolicy::nothing_except({FilterKind::exact(b("ab"))});
  EXPECT_EQ(encode(def), (std::vector<uint8_t>{1, 0}));
  // Read in order: 0 for NothingExcept, 1 filter, 1 for Exact, length 2, then the two bytes of
  // "ab".
  EXPECT_EQ(encode(exact), (std::vector<uint8_t>{0, 1, 1, 2, 0x61, 0x62}));
  // The third policy repeats a filter and holds an empty one, so the round trip also shows that
  // order, duplicates and empty byte strings survive.
  for (const auto& p : {def, exact, DownloadPolicy::everything_except({FilterKind::prefix(b("tmp/")), FilterKind::exact({}),
                                                                      FilterKind::prefix(b("tmp/"))})}) {
    auto bytes = encode(p);
    bytes.push_back(0x7f);  // after the policy: ignored
    base::codec::Reader r(bytes);
    auto back = DownloadPolicy::decode(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(exact.debug(), "NothingExcept([Exact(\"ab\")])");
}

TEST(DownloadPolicy, RefusesMalformedBytes) {
  // In order: an unknown policy kind, an unknown filter kind, a length of 3 with one byte left, a
  // missing filter count, and no input.
  for (const auto& bad : {std::vector<uint8_t>{2, 0}, std::vector<uint8_t>{0, 1, 2, 0}, std::vector<uint8_t>{0, 1, 1, 3, 1},
                          std::vector<uint8_t>{1}, std::vector<uint8_t>{}}) {
    base::codec::Reader r(bad);
    EXPECT_FALSE(DownloadPolicy::decode(r));
  }
}

TEST(DownloadPolicy, Matches) {
  struct Case {
    const char* name;
    DownloadPolicy policy;
    std::string_view key;
    bool download;
  };
  // The empty filters differ: an empty prefix admits "x", while an empty exact filter admits only
  // the empty key.
  const std::vector<Case> cases{
      {"default admits all", DownloadPolicy{}, "anything", true},
      {"nothing except nothing", DownloadPolicy::nothing_except({}), "anything", false},
      {"empty prefix matches all", DownloadPolicy::nothing_except({FilterKind::prefix({})}), "x", true},
      {"empty exact, empty key", DownloadPolicy::nothing_except({FilterKind::exact({})}), "", true},
      {"empty exact, other key", DownloadPolicy::nothing_except({FilterKind::exact({})}), "x", false},
      {"key shorter than prefix", DownloadPolicy::nothing_except({FilterKind::prefix(b("abc"))}), "ab", false},
      {"key equal to prefix", DownloadPolicy::nothing_except({FilterKind::prefix(b("ab"))}), "ab", true},
      {"key equal to exact", DownloadPolicy::nothing_except({FilterKind::exact(b("ab"))}), "ab", true},
      {"exact is not prefix", DownloadPolicy::nothing_except({FilterKind::exact(b("ab"))}), "abc", false},
      {"tmp/ excluded: shorter key", DownloadPolicy::everything_except({FilterKind::prefix(b("tmp/"))}), "tmp", true},
      {"tmp/ excluded: under it", DownloadPolicy::everything_except({FilterKind::prefix(b("tmp/"))}), "tmp/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.matches(entry_with_key(c.key)), c.download) << c.name;
}

}  // namespace
}  // namespace pemu::docs::store
