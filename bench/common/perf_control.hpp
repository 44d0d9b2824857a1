// Turns profiling on and off around a measured part when a bench runs under
// `perf record --control fifo:<path> -D -1` with DC_PERF_CTL=<path>; does nothing otherwise.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bench {

class PerfControl {
 public:
  PerfControl() {
    if (const char* p = std::getenv("DC_PERF_CTL")) fd_ = ::open(p, O_WRONLY);
  }
  ~PerfControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  PerfControl(const PerfControl&) = delete;
  PerfControl& operator=(const PerfControl&) = delete;
  void enable() { say("enable\n"); }
  void disable() { say("disable\n"); }

 private:
  void say(std::string_view s) {
    if (fd_ >= 0 && ::write(fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      std::fprintf(stderr, "perf control: write failed\n");
      std::exit(1);
    }
  }
  int fd_ = -1;
};

}  // namespace bench
