// Opening after a crash: the cut-after-every-write matrix, repair progress and aborts, fallback to the older
// commit slot, both slots damaged, the file left as it was by a failed repair, a second open of an open file, the
// creation mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/repair.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/log_capture.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::TempDir;
using testing::CrashBackend;
using U64 = Integer<uint64_t>;
using Model = std::map<uint64_t, uint64_t>;
using Tables = std::map<std::string, Model>;
// The multimap table "peers" sits in Tables under this name, each (key, value) pair as the entry key << 32 | value.
const std::string PEERS = "peers (multimap)";

db::OpenOptions small_options(db::RepairCallback cb = {}) {
  db::OpenOptions o;
  o.region_size = uint64_t{1} << 22;
  o.read_cache_size_bytes = uint64_t{1} << 20;
  o.repair_callback = std::move(cb);
  return o;
}

std::expected<std::unique_ptr<db::Database>, DatabaseError> open_on(std::shared_ptr<CrashBackend> disk,
                                                                    db::RepairCallback cb = {}) {
  return db::Database::open(std::make_unique<testing::SharedCrashDisk>(std::move(disk)),
                            small_options(std::move(cb)));
}

Tables read_tables(db::Database& d) {
  Tables out;
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  auto names = (*r)->list_tables();
  EXPECT_TRUE(names.has_value());
  if (!names) return out;
  for (const auto& name : *names) {
    auto t = open_table<U64, U64>(**r, name);
    EXPECT_TRUE(t.has_value());
    if (!t) continue;
    auto it = t->iter();
    EXPECT_TRUE(it.has_value());
    Model& m = out[name];
    for (;;) {
      auto n = it->next();
      EXPECT_TRUE(n.has_value());
      if (!n || !*n) break;
      m.emplace(*(*n)->first.value(), *(*n)->second.value());
    }
    EXPECT_EQ(t->len(), m.size());
  }
  auto peers = open_multimap_table<U64, U64>(**r, "peers");
  if (!peers) {
    EXPECT_EQ(peers.error().kind(), TableErrorKind::TableDoesNotExist);
    return out;
  }
  auto rows = peers->iter();
  EXPECT_TRUE(rows.has_value());
  auto all = rows->collect();
  EXPECT_TRUE(all.has_value());
  if (!all) return out;
  Model m;
  for (const auto& [k, vs] : *all)
    for (const auto& v : vs) m.emplace(*k.value() << 32 | *v.value(), 0);
  EXPECT_EQ(peers->len(), m.size());
  if (!m.empty()) out[PEERS] = std::move(m);  // an empty multimap table reads as absent, as the model keeps it
  return out;
}

// Changes to the multimap table of one commit: sets grow past the inline limit (255 values of 8 bytes); now and
// then a key's whole set or the whole table goes.
std::expected<void, std::string> change_peers(WriteTransaction& txn, std::mt19937_64& rng, int step, Tables& model) {
  if (step % 7 == 6) {
    auto del = txn.delete_multimap_table("peers");
    if (!del) return std::unexpected(del.error().to_string());
    model.erase(PEERS);
    return {};
  }
  auto t = open_multimap_table<U64, U64>(txn, "peers");
  if (!t) return std::unexpected(t.error().to_string());
  Model& m = model[PEERS];
  if (step % 4 == 3) {
    if (!t->remove_all(1)) return std::unexpected("remove_all failed");
    m.erase(m.lower_bound(uint64_t{1} << 32), m.end());
  }
  for (int i = 0; i < 120; ++i) {
    const uint64_t k = rng() % 4 == 0 ? 1 : 0;  // key 0 gathers a set held in a subtree
    const uint64_t v = rng() % 2000;
    if (rng() % 5 == 0) {
      if (!t->remove(k, v)) return std::unexpected("multimap remove failed");
      m.erase(k << 32 | v);
    } else {
      if (!t->insert(k, v)) return std::unexpected("multimap insert failed");
      m.emplace(k << 32 | v, 0);
    }
  }
  if (m.empty()) model.erase(PEERS);
  return {};
}

// One commit of the workload: inserts, removals, and now and then a table created or deleted.
std::expected<void, std::string> apply_step(db::Database& d, int step, Tables& model) {
  std::mt19937_64 rng(static_cast<uint64_t>(step) * 7919 + 1);
  auto txn = d.begin_write();
  if (!txn) return std::unexpected(txn.error().to_string());
  const std::string names[] = {"alpha", "beta", "gamma"};
  const std::string& name = names[rng() % 3];
  if (step % 5 == 4) {
    auto del = (*txn)->delete_table(name);
    if (!del) return std::unexpected(del.error().to_string());
    model.erase(name);
  } else {
    auto t = open_table<U64, U64>(**txn, name);
    if (!t) return std::unexpected(t.error().to_string());
    Model& m = model[name];
    for (int i = 0; i < 40; ++i) {
      const uint64_t k = rng() % 500;
      if (rng() % 4 == 0) {
        if (!t->remove(k)) return std::unexpected("remove failed");
        m.erase(k);
      } else {
        const uint64_t v = rng();
        if (!t->insert(k, v)) return std::unexpected("insert failed");
        m[k] = v;
      }
    }
  }
  if (auto p = change_peers(**txn, rng, step, model); !p) return p;
  auto c = (*txn)->commit();
  if (!c) return std::unexpected(c.error().to_string());
  return {};
}

constexpr int STEPS = 10;

TEST(Repair, EveryCutYieldsTheLastAcknowledgedCommitOrTheOneInFlight) {
  // The models after each commit; index 0 is the empty database.
  std::vector<Tables> after{Tables{}};
  uint64_t total_ops = 0;
  {
    auto disk = std::make_shared<CrashBackend>();
    auto d = open_on(disk);
    ASSERT_TRUE(d.has_value());
    const uint64_t start = disk->ops();
    Tables model;
    for (int s = 0; s < STEPS; ++s) {
      ASSERT_TRUE(apply_step(**d, s, model));
      after.push_back(model);
    }
    total_ops = disk->ops() - start;
  }
  ASSERT_GT(total_ops, 20u);
  for (uint64_t cut = 0; cut < total_ops; ++cut) {
    auto disk = std::make_shared<CrashBackend>();
    int acked = 0;
    {
      auto d = open_on(disk);
      ASSERT_TRUE(d.has_value());
      disk->cut_after_ops(cut);
      Tables model;
      for (int s = 0; s < STEPS; ++s) {
        if (!apply_step(**d, s, model)) break;
        acked = s + 1;
      }
      ASSERT_TRUE(disk->crashed()) << "cut " << cut;
    }
    auto survivor = std::make_shared<CrashBackend>(disk->durable_image());
    std::vector<double> progress;
    auto d = open_on(survivor, [&](db::RepairSession& s) { progress.push_back(s.progress); });
    ASSERT_TRUE(d.has_value()) << "cut " << cut << ": " << d.error().to_string();
    const Tables seen = read_tables(**d);
    const bool in_flight_visible = acked < STEPS && seen == after[acked + 1];
    ASSERT_TRUE(seen == after[acked] || in_flight_visible) << "cut " << cut << " acked " << acked;
    if (!progress.empty()) {
      EXPECT_EQ(progress.front(), 0.0);
      EXPECT_EQ(progress.back(), 0.9);
    }
    // The repaired database takes further writes and keeps them over a clean close.
    Tables model = seen;
    ASSERT_TRUE(apply_step(**d, 100, model)) << "cut " << cut;
    d->reset();
    auto again = open_on(survivor);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(read_tables(**again), model) << "cut " << cut;
  }
}

// A disk left by a crash right after `commits` ordinary commits (the database was never closed).
struct Crashed {
  std::vector<uint8_t> before_last;  // after commits - 1
  std::vector<uint8_t> image;
  Tables model;
  Tables model_before_last;
};

Crashed crash_after(int commits) {
  Crashed out;
  auto disk = std::make_shared<CrashBackend>();
  auto d = open_on(disk);
  EXPECT_TRUE(d.has_value());
  for (int s = 0; s < commits; ++s) {
    if (s == commits - 1) {
      out.before_last = disk->durable_image();
      out.model_before_last = out.model;
    }
    EXPECT_TRUE(apply_step(**d, s, out.model));
  }
  out.image = disk->durable_image();
  disk->cut_after_ops(0);  // the close writes nothing
  return out;
}

TEST(Repair, ProgressOfAnOrdinaryRepairAndAbortsThatLeaveTheFileAsItWas) {
  const Crashed c = crash_after(3);
  {
    std::vector<double> progress;
    auto disk = std::make_shared<CrashBackend>(c.image);
    auto d = open_on(disk, [&](db::RepairSession& s) { progress.push_back(s.progress); });
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
    EXPECT_EQ(read_tables(**d), c.model);
    d->reset();
    // A clean close needs no repair on the next open.
    progress.clear();
    auto again = open_on(disk, [&](db::RepairSession& s) { progress.push_back(s.progress); });
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(progress.empty());
  }
  for (double abort_at : {0.0, 0.6, 0.9}) {
    auto disk = std::make_shared<CrashBackend>(c.image);
    auto d = open_on(disk, [&](db::RepairSession& s) { s.aborted = s.progress == abort_at; });
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), DatabaseErrorKind::RepairAborted);
    EXPECT_NE(d.error().to_string().find("Database repair aborted."), std::string::npos);
    EXPECT_EQ(disk->current_image(), c.image) << abort_at;
  }
}

// Pages written by the last commit: those that differ from the image before it, the header page excepted.
std::vector<size_t> changed_pages(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<size_t> out;
  for (size_t p = 1; p * 4096 < after.size(); ++p) {
    const size_t off = p * 4096;
    const size_t n = std::min<size_t>(4096, after.size() - off);
    if (off + n > before.size() || std::memcmp(before.data() + off, after.data() + off, n) != 0) out.push_back(p);
  }
  return out;
}

TEST(Repair, ADamagedNewerSlotFallsBackToTheOlderCommitAndSaysSoInTheLog) {
  const Crashed c = crash_after(4);
  std::vector<uint8_t> damaged = c.image;
  const auto pages = changed_pages(c.before_last, c.image);
  ASSERT_FALSE(pages.empty());
  for (size_t p : pages)
    for (size_t i = 0; i < 4096 && p * 4096 + i < damaged.size(); i += 64) damaged[p * 4096 + i] ^= 0x5a;
  testing::LogCapture log("vorn::tree_store::page_store");
  std::vector<double> progress;
  auto d = open_on(std::make_shared<CrashBackend>(damaged),
                   [&](db::RepairSession& s) { progress.push_back(s.progress); });
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(read_tables(**d), c.model_before_last);
  EXPECT_EQ(log.count(spdlog::level::err, "falling back"), 1u);
}

TEST(Repair, BothSlotsDamagedFailsAndLeavesTheFileAsItWas) {
  const Crashed c = crash_after(2);
  std::vector<uint8_t> damaged = c.image;
  for (size_t i = 4096; i < damaged.size(); i += 32) damaged[i] ^= 0xff;
  auto disk = std::make_shared<CrashBackend>(damaged);
  auto d = open_on(disk);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().to_string().find("Failed to repair database. All roots are corrupted"), std::string::npos)
      << d.error().to_string();
  EXPECT_EQ(disk->current_image(), damaged);
}

TEST(Database, CreatesOwnerOnlyFilesAndRefusesASecondOpen) {
  TempDir dir;
  const auto file = (dir.path / "x.vorn").string();
  const mode_t old = ::umask(0);  // the most permissive umask still gives an owner-only file
  auto d = db::Database::builder().create(file);
  ::umask(old);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = db::Database::create(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DatabaseErrorKind::DatabaseAlreadyOpen);
  {
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto t = open_table<U64, U64>(**w, "t");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(1, 2));
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  d->reset();
  auto reopened = db::Database::create(file);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read_tables(**reopened), (Tables{{"t", {{1, 2}}}}));
}

// Damaged names in the stored list of system tables: whatever the open makes of the file, closing it (which
// commits) reports an error or succeeds, and never stops the process.
TEST(Repair, DamagedSystemTableNamesNeverStopTheProcess) {
  auto built = std::make_shared<CrashBackend>();
  {
    auto d = open_on(built);
    ASSERT_TRUE(d);
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w);
    {
      auto t = open_table<U64, U64>(**w, "t");
      ASSERT_TRUE(t);
      for (uint64_t k = 0; k < 50; ++k) ASSERT_TRUE(t->insert(k, k));
    }
    ASSERT_TRUE((*w)->commit());
  }
  const std::vector<uint8_t> image = built->durable_image();
  const std::string name = "data_pages_allocated";
  size_t damaged = 0;
  for (auto at = std::search(image.begin(), image.end(), name.begin(), name.end()); at != image.end();
       at = std::search(at + 1, image.end(), name.begin(), name.end())) {
    for (size_t i : {size_t{0}, size_t{14}, name.size() - 1}) {
      std::vector<uint8_t> flipped = image;
      flipped[static_cast<size_t>(at - image.begin()) + i] ^= 0xa5;
      ++damaged;
      auto disk = std::make_shared<CrashBackend>(std::move(flipped));
      auto d = open_on(disk);
      if (!d) continue;
      (void)db::primary_verifies(db::DatabaseInternals::memory(**d));
      d->reset();  // the clean close commits; an error here is logged, not fatal
    }
  }
  EXPECT_GT(damaged, 0u);
}

}  // namespace
}  // namespace vorn
