// Runs a test body in a network namespace of its own, so that the usual ports of servers on this computer are
// free and nothing else answers there.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace dovecask::ui::testing {

// Runs `body` on a thread of its own in a new network namespace with loopback up; the threads and sockets `body`
// makes live in it, and it goes when they do. False when the namespace cannot be made (not root).
template <class F>
bool in_netns(F body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) return;
    made = true;
    body();
  });
  t.join();
  return made;
}

}  // namespace dovecask::ui::testing
