#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dovecask_ui/shell/assets.hpp"
#include "dovecask_ui/shell/serve.hpp"

namespace dovecask::ui::shell {
namespace {

// The store is read from any thread at once without a lock: every thread decodes and serves every file and
// gets the bytes one thread alone gets.
TEST(ShellAssetsConcurrent, ThreadsDecodeTheSameFiles) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  std::map<std::string, std::vector<uint8_t>> expected;
  for (const StoredFile& f : assets.entries()) expected[std::string(f.key)] = assets.get(f.key).value();
  const std::vector<HashSource> hashes = assets.page_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [key, bytes] : expected) {
          const auto got = assets.get(key);
          if (!got || *got != bytes) ++mismatches[t];
          const auto served = serve(assets, key, "default-src 'self'");
          if (!served || served->body != bytes) ++mismatches[t];
          if (assets.page_hashes(key) != hashes) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace dovecask::ui::shell
