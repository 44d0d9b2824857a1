// A real crash: a child process commits in a loop and is killed with SIGKILL at random moments; after each kill
// the database reopens (repairing) with every commit the child acknowledged.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "vorn/db.hpp"
#include "vorn/table.hpp"

namespace vorn {
namespace {

using U64 = Integer<uint64_t>;

// The table's keys must be exactly 0..n-1, each with value key * 3; returns n, or -1 when they are not.
int64_t count_log_rows(db::Database& d) {
  auto r = d.begin_read();
  if (!r) return -1;
  auto t = open_table<U64, U64>(**r, "log");
  if (!t) return t.error().kind() == TableErrorKind::TableDoesNotExist ? 0 : -1;
  auto it = t->iter();
  if (!it) return -1;
  int64_t n = 0;
  for (;;) {
    auto e = it->next();
    if (!e) return -1;
    if (!*e) break;
    auto k = (*e)->first.value();
    auto v = (*e)->second.value();
    if (!k || !v || *k != static_cast<uint64_t>(n) || *v != *k * 3) return -1;
    ++n;
  }
  return static_cast<int64_t>(t->len()) == n ? n : -1;
}

[[noreturn]] void child(const std::string& path, int out_fd) {
  auto d = db::Database::create(path);
  if (!d) _exit(2);
  int64_t next = count_log_rows(**d);
  if (next < 0) _exit(3);
  for (;;) {
    auto w = (*d)->begin_write();
    if (!w) _exit(4);
    {
      auto t = open_table<U64, U64>(**w, "log");
      if (!t) _exit(5);
      const uint64_t k = static_cast<uint64_t>(next);
      if (!t->insert(k, k * 3)) _exit(6);
    }
    if (!(*w)->commit()) _exit(7);
    const uint64_t acked = static_cast<uint64_t>(next);
    if (::write(out_fd, &acked, sizeof acked) != sizeof acked) _exit(8);
    ++next;
  }
}

TEST(KillTest, EveryAcknowledgedCommitSurvivesSigkill) {
  char tmpl[] = "/tmp/vorn-kill-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "k.vorn").string();
  std::mt19937_64 rng(11);
  int64_t acked = -1;
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(path, fds[1]);
    }
    ::close(fds[1]);
    // Let the child acknowledge a random number of commits, then kill it wherever it is.
    const int wait_for = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < wait_for; ++i) {
      uint64_t v = 0;
      ssize_t n = ::read(fds[0], &v, sizeof v);
      if (n != static_cast<ssize_t>(sizeof v)) break;
      acked = static_cast<int64_t>(v);
    }
    if (rng() % 2) ::usleep(static_cast<useconds_t>(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status) << " in round " << round;
    // Acknowledgements still in the pipe count too.
    for (;;) {
      uint64_t v = 0;
      if (::read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) break;
      acked = static_cast<int64_t>(v);
    }
    ::close(fds[0]);
    auto d = db::Database::create(path);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    const int64_t rows = count_log_rows(**d);
    ASSERT_GE(rows, acked + 1) << "round " << round;
    ASSERT_LE(rows, acked + 2) << "round " << round;  // at most the one commit in flight
    acked = rows - 1;
  }
  EXPECT_GT(acked, 30);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn
