// A crash test of the vault's file storage: a child process imports files and notes each import that returned;
// it is killed with SIGKILL at random moments. After reopening, every noted file reads back whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_core/vault.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/kill_child.hpp"


namespace dovecask::core {
namespace {

namespace async = base::async;
namespace blobs = pemu::blobs;

constexpr const char* kDirVar = "DC_VAULT_KILL_DIR";
constexpr const char* kRoundVar = "DC_VAULT_KILL_ROUND";

FolderKey the_key() {
  std::array<uint8_t, 32> b{};
  b.fill(0x42);
  return FolderKey::from_bytes(b);
}

// File k's plaintext: sizes from empty to a few segments; the first file of each round is large enough to be
// sealed and read back in parts.
std::vector<uint8_t> content_of(uint64_t id) {
  std::mt19937_64 rng(id);
  const size_t sizes[] = {0, 100, 65536, 65537, 200000, 1000000};
  const size_t size = id % 1000 == 0 ? size_t{9} << 20 : sizes[rng() % 6];
  return blobs::testing::test_bytes(size + rng() % 100, id);
}

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// One line per returned import: id, file id, blob hash, sizes, the wrapped key's nonce and ciphertext.
std::string note(uint64_t id, const ImportedFile& f) {
  std::ostringstream o;
  o << id << ' ' << f.file_id.to_hex() << ' ' << f.blob_hash.to_hex() << ' ' << f.size << ' ' << f.stored_size << ' '
    << hex(f.wrapped_key.nonce) << ' ' << hex(f.wrapped_key.ciphertext);
  return o.str();
}

std::optional<std::pair<uint64_t, ImportedFile>> parse(const std::string& line) {
  std::istringstream in(line);
  uint64_t id = 0;
  std::string file_id, hash, nonce, ct;
  ImportedFile f;
  if (!(in >> id >> file_id >> hash >> f.size >> f.stored_size >> nonce >> ct)) return std::nullopt;
  auto fid = FileId::from_hex(file_id);
  auto h = unhex(hash);
  auto n = unhex(nonce);
  if (!fid || h.size() != 32 || n.size() != 24) return std::nullopt;
  f.file_id = *fid;
  f.blob_hash = blobs::Hash::from_bytes(std::span<const uint8_t, 32>(h.data(), 32));
  std::copy(n.begin(), n.end(), f.wrapped_key.nonce.begin());
  f.wrapped_key.ciphertext = unhex(ct);
  return std::pair{id, f};
}

TEST(VaultKillChild, ImportsUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* round = std::getenv(kRoundVar);
  if (!dir || !round) GTEST_SKIP() << "run by VaultKill only";
  auto vault = Vault::open(std::filesystem::path(dir) / "blobs");
  ASSERT_TRUE(vault.has_value());
  auto rt = async::testing::make_runtime(2);
  std::ofstream log(std::filesystem::path(dir) / "returned.txt", std::ios::app);
  for (uint64_t k = 0;; ++k) {
    const uint64_t id = std::strtoull(round, nullptr, 10) * 1000 + k;
    auto keys = new_file_keys(the_key());
    ASSERT_TRUE(keys.has_value());
    auto data = content_of(id);
    auto file = rt->block_on(vault->import_bytes(*keys, data));
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    log << note(id, *file) << std::endl;
  }
}

TEST(VaultKill, EveryReturnedImportReadsBackAfterSigkill) {
  blobs::testing::TempDir dir;
  const auto returned = dir.path() / "returned.txt";
  std::mt19937 rng(7);
  for (int round = 1; round <= 4; ++round) {
    const auto killed_at = blobs::testing::run_child_until_killed(
        "VaultKillChild.ImportsUntilKilled",
        {std::string(kDirVar) + "=" + dir.path().string(), std::string(kRoundVar) + "=" + std::to_string(round)},
        returned, rng);
    ASSERT_TRUE(killed_at.has_value());
    const size_t target = *killed_at;

    auto vault = Vault::open(dir.path() / "blobs");
    ASSERT_TRUE(vault.has_value()) << vault.error().to_string();
    auto rt = async::testing::make_runtime(2);
    std::ifstream in(returned);
    std::string line;
    size_t checked = 0;
    while (std::getline(in, line)) {
      auto parsed = parse(line);
      if (!parsed) continue;  // a line the kill cut short was never complete: its import had not returned
      const auto& [id, file] = *parsed;
      auto back = rt->block_on(vault->read_to_vec(file, the_key()));
      ASSERT_TRUE(back.has_value()) << "file " << id << " round " << round << ": " << back.error().to_string();
      const auto want = content_of(id);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), back->bytes().begin(), back->bytes().end())) << "file " << id;
      ++checked;
    }
    EXPECT_GE(checked, target);
  }
}

}  // namespace
}  // namespace dovecask::core
