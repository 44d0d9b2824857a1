// Two-process tests: the child process driven over pipes, and the lines both sides exchange.
#include "pemu_docs/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/codec.hpp"
#include "base/encoding.hpp"

// Runs the current executable again as a child limited to one test and exchanges
// newline-terminated text with it over two pipes. The parent writes commands into one pipe and
// reads answers from the other; nothing tags an answer, so answers must be read in the order the
// commands were sent. Both ways of ending the child reap it and set the stored pid to 0, which
// turns the destructor's kill into a no-op.
extern char** environ;

namespace pemu::docs::testing {

bool write_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  return ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char ch;
  for (;;) {
    // Reading one byte at a time leaves the text after the newline in the pipe for the next call.
    // Bytes that arrive without a closing newline before the pipe ends are dropped.
    const ssize_t n = ::read(fd, &ch, 1);
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

std::string addr_hex(const pemu_base::EndpointAddr& a) {
  std::vector<uint8_t> b;
  base::codec::Writer w(b);
  a.encode(w);
  return base::to_hex(b);
}

std::optional<pemu_base::EndpointAddr> addr_of_hex(std::string_view hex) {
  auto b = base::from_hex(hex);
  if (!b) return std::nullopt;
  base::codec::Reader r(*b);
  auto a = pemu_base::EndpointAddr::decode(r);
  if (!a) return std::nullopt;
  return *a;
}

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

LineChild::LineChild(const std::string& test, std::vector<std::string> env) {
  int cmd[2], reply[2];
  // Without close-on-exec the child would inherit the write end of its own command pipe and would
  // not see that pipe end when the parent goes.
  EXPECT_EQ(::pipe2(cmd, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(reply, O_CLOEXEC), 0);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // The pointers are taken only after env has stopped growing, since a reallocation would leave
  // them dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, cmd[0], kChildCommandFd);
  posix_spawn_file_actions_adddup2(&fa, reply[1], kChildReplyFd);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(cmd[0]);
  ::close(reply[1]);
  cmd_ = cmd[1];
  reply_ = reply[0];
}

LineChild::~LineChild() {
  kill();
  ::close(cmd_);
  ::close(reply_);
}

std::string LineChild::ask(const std::string& command) {
  send(command);
  return answer();
}

void LineChild::send(const std::string& command) { EXPECT_TRUE(write_line(cmd_, command)); }

std::string LineChild::answer() { return read_line(reply_).value_or(""); }

void LineChild::kill() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

int LineChild::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return status;
}

}  // namespace pemu::docs::testing
