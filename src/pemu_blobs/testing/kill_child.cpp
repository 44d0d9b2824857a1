// Kill tests: spawning this test binary as a child and killing it once its log has grown.
#include "pemu_blobs/testing/kill_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

// Starts this same executable again, limited to one test filter, and kills it at a random moment
// after its log has grown. The log file is the only progress signal: the parent polls its line
// count and also checks that the child is still running. Once killed, the child is reaped before
// the function returns.
extern char** environ;

namespace pemu::blobs::testing {

std::size_t lines_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::optional<std::size_t> run_child_until_killed(const std::string& gtest_filter, const std::vector<std::string>& extra_env,
                            const std::filesystem::path& log, std::mt19937& rng) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  env_strings.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + gtest_filter;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the child " << gtest_filter;
    return std::nullopt;
  }
  // Kill it once it has answered a few more steps, at a moment inside the next one.
  const std::size_t target = lines_in(log) + 1 + rng() % 4;
  // With 10 lines in the log and a draw of 2, the target is 10 + 1 + 2 = 13.
  while (lines_in(log) < target) {
    int status = 0;
    // With WNOHANG, 0 means the child is still running; any other result ends the wait.
    if (waitpid(pid, &status, WNOHANG) != 0) {
      ADD_FAILURE() << "the child ended on its own";
      return std::nullopt;
    }
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
  ::kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot reap the child";
    return std::nullopt;
  }
  // A lower bound: the child may have logged further lines before the kill landed.
  return target;
}

}  // namespace pemu::blobs::testing
