// A vault in a fresh folder with a small run time of its own, for the vault's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_core/vault.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace dovecask::core {

class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Closes the vault (if open) and opens the same folder again.
  void reopen() {
    vault_.reset();
    auto v = Vault::open(dir_.path());
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    vault_.emplace(std::move(*v));
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }

  pemu::blobs::testing::TempDir dir_;
  std::unique_ptr<base::async::Runtime> rt_ = base::async::testing::make_runtime(2);
  std::optional<Vault> vault_;
};

// Seeded plaintext of n bytes.
inline std::vector<uint8_t> plaintext(size_t n, uint64_t seed) { return pemu::blobs::testing::test_bytes(n, seed); }

}  // namespace dovecask::core
