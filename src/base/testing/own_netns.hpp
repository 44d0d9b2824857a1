// Runs a test body in a network namespace of its own (a fresh one with loopback up), so that well-known ports are
// free and nothing else answers there. Needs the privilege to make namespaces (root); tests skip when it fails.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace base::testing {

// Runs `body` on a thread of its own in a new network namespace with loopback up, after `prepare` (run inside it;
// false stops there); the threads and sockets `body` makes live in that namespace, which goes when they do. False
// when the namespace cannot be made or prepared.
template <class F, class P>
bool in_own_netns(F body, P prepare) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!up || !prepare()) return;
    made = true;
    body();
  });
  t.join();
  return made;
}

template <class F>
bool in_own_netns(F body) {
  return in_own_netns(std::move(body), [] { return true; });
}

}  // namespace base::testing
