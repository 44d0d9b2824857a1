// Runs the argon2 command-line tool as a reference implementation for tests and benchmarks.
#include "base/testing/argon2_cli.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace base::testing {

// Forks a child that becomes the tool, sends it the password through one pipe, reads its output
// through another and then reaps it. A result is returned only when the tool exits with 0 and its
// output, without trailing line ends, is exactly 64 characters long.
std::optional<std::string> argon2_cli_hex(std::string_view password, std::string_view salt,
                                          const crypto::Argon2Params& params) {
  int in[2], out[2];
  if (pipe(in) != 0) return std::nullopt;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  // Built before the fork, so the child only has to pass pointers to exec.
  const std::string salt_s(salt), t = std::to_string(params.t_cost), k = std::to_string(params.m_cost_kib),
                    p = std::to_string(params.p_cost);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execlp("argon2", "argon2", salt_s.c_str(), "-id", "-v", "13", "-t", t.c_str(), "-k", k.c_str(), "-p",
           p.c_str(), "-l", "32", "-r", static_cast<char*>(nullptr));
    // Reached only when exec fails; the nonzero status makes the parent return nothing.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, the read loop below would never see end of file.
  close(out[1]);
  size_t done = 0;
  while (done < password.size()) {
    ssize_t n = write(in[1], password.data() + done, password.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Ends the tool's standard input, which marks the end of the password.
  close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // 32 bytes at two hex digits each.
  if (text.size() != 64) return std::nullopt;
  return text;
}

}  // namespace base::testing
