// The test relay program run as a child process, driven over its standard input and output.
#include "pemu_docs/testing/relay_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "pemu_docs/testing/child_process.hpp"

extern char** environ;

namespace pemu::docs::testing {

RelayProcess::RelayProcess(std::string program, std::filesystem::path state_dir)
    : program_(std::move(program)), state_dir_(std::move(state_dir)) {}

RelayProcess::~RelayProcess() { kill(); }

bool RelayProcess::start(std::uint16_t port) {
  // Up to a minute of tries: a busy machine may be slow to free the port or to start the program.
  for (int i = 0; i < 600; ++i) {
    if (start_once(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool RelayProcess::start_once(std::uint16_t port) {
  // Ends an earlier child and closes its pipes, so a retry or restart begins afresh.
  kill();
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the child; only the copies made on descriptors 0
  // and 1 survive.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {program_, "--listen", "127.0.0.1:" + std::to_string(port), "--tls",
                                   "--state-dir", state_dir_.string(), "--name", "127.0.0.1"};
  // Points into the strings of `args`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
  // The child's ends are closed here next. If the parent kept the writing end of `out`, a child
  // that died would never show as end of output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified; zero makes `kill()` close the pipes without
    // signalling anything.
    pid_ = 0;
    kill();
    return false;
  }
  // "ready port=<port> ca=<base64>", or the end of its output when it could not listen.
  const auto line = read_line(out_);
  if (!line || !line->starts_with("ready port=")) {
    kill();
    return false;
  }
  // Skips "ready ", leaving the `port=` and `ca=` words.
  std::istringstream words(line->substr(6));
  std::string word;
  while (words >> word) {
    if (word.starts_with("port=")) port_ = static_cast<std::uint16_t>(std::stoul(word.substr(5)));
    // Undecodable base64 becomes an empty certificate, which the final check turns into a failed
    // start.
    if (word.starts_with("ca=")) ca_der_ = base::from_base64(word.substr(3)).value_or(std::vector<std::uint8_t>{});
  }
  return port_ != 0 && !ca_der_.empty();
}

// Waiting reaps the child, so it is gone before a restart. Cleared fields make a second call
// harmless.
void RelayProcess::kill() {
  if (pid_ != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

// Uses the port the child reported, so it is meaningful only after a successful start.
std::string RelayProcess::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// One line out, one line back. "counters a=3 b=5" gives a to 3 and b to 5; words without "=" are
// skipped. The map is empty when the relay is not running or does not answer as expected.
std::map<std::string, std::uint64_t> RelayProcess::counters() {
  std::map<std::string, std::uint64_t> out;
  if (pid_ == 0 || !write_line(in_, "counters")) return out;
  const auto line = read_line(out_);
  if (!line || !line->starts_with("counters ")) return out;
  std::istringstream words(line->substr(9));
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  return out;
}

}  // namespace pemu::docs::testing
