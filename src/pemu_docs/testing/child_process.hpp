// Two-process tests: a copy of the running test binary started as a child that answers commands line by line
// over two pipes (commands on its descriptor 3, answers on its descriptor 4), and what both sides use to talk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_base/endpoint_addr.hpp"

namespace pemu::docs::testing {

inline constexpr int kChildCommandFd = 3;
inline constexpr int kChildReplyFd = 4;

bool write_line(int fd, const std::string& line);
// A line, or nullopt at the end of the pipe.
std::optional<std::string> read_line(int fd);

// An endpoint address as one line of hex and back.
std::string addr_hex(const pemu_base::EndpointAddr& a);
std::optional<pemu_base::EndpointAddr> addr_of_hex(std::string_view hex);

// Whether a UDP socket can bind [::1] here.
bool ipv6_loopback();

// The child runs only `test` of this binary, with `env` added to this process's environment. It is killed when
// this object goes, unless it was waited for.
class LineChild {
 public:
  LineChild(const std::string& test, std::vector<std::string> env);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Sends a command and waits for its answer (empty when the child is gone).
  std::string ask(const std::string& command);
  void send(const std::string& command);
  std::string answer();
  void kill();
  // The exit status of a child that was told to quit.
  int wait();

 private:
  pid_t pid_ = 0;
  int cmd_ = -1, reply_ = -1;
};

}  // namespace pemu::docs::testing
