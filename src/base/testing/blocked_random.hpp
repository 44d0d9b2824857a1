// Running a test with the operating system's random source blocked: a seccomp filter in a fresh child process
// makes the kernel's random-number call fail and every file open (so also the random device) be refused.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// Printed by a child test that reached its end; the parent looks for it.
inline constexpr const char* kBlockedChildDone = "blocked-random child done";

// Installs the filter in this process for good: getrandom fails with EPERM, open, openat and openat2 with
// EACCES. Only for a child process made for the purpose (run_blocked_child).
inline bool block_random_source() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  auto deny = [](unsigned nr, unsigned err) {
    return std::vector<sock_filter>{BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
                                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA))};
  };
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  std::vector<std::pair<unsigned, unsigned>> denied = {{SYS_getrandom, EPERM}, {SYS_openat, EACCES}};
#ifdef SYS_open
  denied.emplace_back(SYS_open, EACCES);
#endif
#ifdef SYS_openat2
  denied.emplace_back(SYS_openat2, EACCES);
#endif
  for (auto [nr, err] : denied)
    for (const auto& insn : deny(nr, err)) prog.push_back(insn);
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

struct ChildRun {
  int status = -1;  // as waitpid reports it
  std::string output;
  bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs one test of this executable in a fresh process (so no library state of this process carries over),
// with leak checking off because the filtered child cannot read /proc. The child test calls
// block_random_source() itself, prints kBlockedChildDone at its end and leaves through finish_blocked_child().
inline ChildRun run_blocked_child(const std::string& test_name) {
  ChildRun run;
  // Everything the child needs is made before the fork: between fork and exec it only calls the system.
  const std::string filter = "--gtest_filter=" + test_name;
  const char* argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
  std::vector<const char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=") envp.push_back(*e);
  envp.push_back("ASAN_OPTIONS=detect_leaks=0");
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// Ends the child at once with its verdict: the normal exit path would try to open files.
[[noreturn]] inline void finish_blocked_child(bool failed) {
  if (!failed) std::printf("%s\n", kBlockedChildDone);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(failed ? 1 : 0);
}

}  // namespace base::testing
