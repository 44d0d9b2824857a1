// A test's child program with its standard input and output on pipes: the test reads the program's lines, writes
// it commands, and ends it by closing its input.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace base::testing {

struct PipedChild {
  pid_t pid = -1;
  int in = -1;               // the program's standard input, to write to
  std::FILE* out = nullptr;  // the program's standard output, to read from

  // Closes the program's input, waits for it to end and closes its output: its exit status, or -1 when it did not
  // exit normally.
  int close_and_wait() {
    ::close(in);
    int status = 0;
    const bool waited = ::waitpid(pid, &status, 0) == pid;
    std::fclose(out);
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Starts `program` with `args`; nothing when a pipe or the fork fails.
inline std::optional<PipedChild> start_piped(const std::string& program, const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0) return std::nullopt;
  if (::pipe(out_pipe) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::nullopt;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  return PipedChild{pid, in_pipe[1], ::fdopen(out_pipe[0], "r")};
}

}  // namespace base::testing
