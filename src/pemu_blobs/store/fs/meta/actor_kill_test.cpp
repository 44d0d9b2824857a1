// A real crash: a child process sets entries and tags from several tasks and is killed with SIGKILL at random
// moments; after each kill the database reopens with every command the child saw answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/async/runtime.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "pemu_blobs/testing/meta_commands.hpp"
#include "vorn/db.hpp"

namespace pemu::blobs::store::fs::meta {
namespace {

using pemu::blobs::testing::hash_of;

// One answered command, as the child reports it: a Set of key (its state Partial(key)) or a tag named after it.
struct Ack {
  // Names the entry and, through tag_name, the tag. It is also the size in the entry's Partial
  // state, so an entry stored under the wrong key would show in expect_acked.
  uint32_t key;
  uint32_t is_tag;
};

// Every task writes its reports to the one pipe. An Ack is 8 bytes, far below the size up to which
// POSIX keeps pipe writes whole, so reports of different tasks don't mix.
constexpr uint32_t kTasks = 4;

std::string tag_name(uint32_t key) { return "t/" + std::to_string(key); }

asio::awaitable<void> writer(Db db, uint32_t round, uint32_t task, int fd) {
  for (uint32_t i = 0;; ++i) {
    // Round, task and counter share one number, so no key comes twice while i stays below 65536:
    // round 2, task 1, i 5 gives 0x02010005.
    const uint32_t key = round << 24 | task << 16 | i;
    // _exit skips the destructors and exit handlers copied from the test process. Each step has
    // its own code, which the parent prints when the child ended by itself.
    if (!(co_await db.set(hash_of(key), EntryState::partial(key)))) _exit(3);
    Ack a{key, 0};
    // Reported only after the answer: a kill between the two leaves a stored entry unreported,
    // which the test allows. The other order would report writes that may be lost.
    if (::write(fd, &a, sizeof a) != sizeof a) _exit(4);
    if (i % 3 == 0) {
      auto ends = base::async::oneshot<ApiResult<void>>();
      Command cmd{ReadWriteCommand{SetTag{{Tag(tag_name(key)), {hash_of(key), BlobFormat::Raw}}, std::move(ends.first), {}}}};
      // Success here means only that the command is queued; the tag counts as answered when the
      // oneshot below delivers a result.
      if (!(co_await db.send(std::move(cmd)))) _exit(5);
      auto r = co_await ends.second.recv();
      if (!r || !*r) _exit(6);
      Ack t{key, 1};
      if (::write(fd, &t, sizeof t) != sizeof t) _exit(7);
    }
  }
}

// The runtime and the actor's thread start after the fork, because a fork copies only the calling
// thread.
[[noreturn]] void child(const std::filesystem::path& root, uint32_t round, int fd) {
  auto rt = base::async::Runtime::multi_thread({.name = "kill-child", .worker_threads = 2});
  if (!rt) _exit(2);
  auto [db, rx] = command_channel();
  const Options o = Options::make(root);
  auto [del, prot] = DeleteSet::pair(o.path);
  auto actor = Actor::create(root / kDbFileName, std::move(rx), del, o.batch);
  if (!actor) _exit(2);
  auto thread = ActorThread::spawn(std::move(*actor));
  if (!thread) _exit(2);
  for (uint32_t t = 0; t < kTasks; ++t) (*rt)->spawn(writer(db, round, t, fd));
  // Never returns, so db and the threads stay alive until the kill and the child doesn't run on
  // into the parent's loop.
  for (;;) ::pause();
}

// Every acknowledged entry and tag is in the database file.
void expect_acked(const std::filesystem::path& path, const std::vector<Ack>& acked) {
  auto d = vorn::db::Database::create(path.string());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto r = (*d)->begin_read();
  ASSERT_TRUE(r.has_value());
  auto tables = ReadOnlyTables::create(std::move(*r));
  ASSERT_TRUE(tables.has_value()) << tables.error().to_string();
  // Checks one direction only: entries beyond the reported ones are fine, since a commit may have
  // finished just before the kill.
  for (const Ack& a : acked) {
    if (a.is_tag) {
      auto t = (*tables)->tags.get(Tag(tag_name(a.key)));
      ASSERT_TRUE(t && *t) << "tag " << a.key;
      EXPECT_EQ((*t)->value()->hash, hash_of(a.key));
    } else {
      auto b = (*tables)->blobs.get(hash_of(a.key));
      ASSERT_TRUE(b && *b) << "entry " << a.key;
      EXPECT_EQ((*b)->value(), StoredEntryState::partial(a.key));
    }
  }
}

TEST(MetaKillTest, EveryAnsweredWriteSurvivesSigkill) {
  char tmpl[] = "/tmp/blobs-kill-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  std::mt19937_64 rng(7);
  size_t total = 0;
  // All rounds share one directory, so from the second round on the child opens the database that
  // the last kill left behind.
  for (uint32_t round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(root, round, fds[1]);
    }
    ::close(fds[1]);
    std::vector<Ack> acked;
    // Between 1 and 40 reports are read before the kill; the fixed seed repeats these numbers on
    // every run, though not the timing of the threads.
    const int wait_for = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < wait_for; ++i) {
      Ack a{};
      if (::read(fds[0], &a, sizeof a) != static_cast<ssize_t>(sizeof a)) break;
      acked.push_back(a);
    }
    if (rng() % 2) ::usleep(static_cast<useconds_t>(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status) << " in round " << round;
    // Reports written before the kill are still in the pipe. The parent has closed its own write
    // end, so with the child dead the read returns 0 after the last one.
    for (;;) {
      Ack a{};
      if (::read(fds[0], &a, sizeof a) != static_cast<ssize_t>(sizeof a)) break;
      acked.push_back(a);
    }
    ::close(fds[0]);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_acked(root / kDbFileName, acked);
    total += acked.size();
  }
  EXPECT_GT(total, 12u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pemu::blobs::store::fs::meta
