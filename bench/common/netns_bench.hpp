// Shared by the benchmarks that run endpoints in network namespaces of their own: shell steps, the namespaces made
// (removed on failure and at exit), threads and run times inside a namespace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/async/runtime.hpp"

namespace bench::netns {

// The program's name in failure lines.
void set_name(std::string name);

// `cmd` through the shell, its output discarded; true when it exited 0.
bool sh(const std::string& cmd);

// "ip netns exec <ns> ".
std::string in(const std::string& ns);

// Adds namespace `ns` (loopback up) and remembers it for remove_namespaces(); false when it cannot.
bool add_namespace(const std::string& ns);
// Deletes every namespace added (their links go with them).
void remove_namespaces();

// Why namespaces cannot be used here (not root, `ip` or `nft` missing, namespaces refused), empty when they can.
std::string unavailable();

// Prints what failed, removes the namespaces and aborts unless `ok`.
void check(bool ok, std::string_view what);

// A 32-byte key seed of `n`.
std::array<std::uint8_t, 32> seed(std::uint8_t n);

// Moves the calling thread into namespace `ns`; false when it cannot.
bool enter(const std::string& ns);

// Runs `f` on a thread inside namespace `ns` (sockets and threads it makes stay there); aborts when it cannot enter.
template <class F>
void in_ns(const std::string& ns, F f) {
  bool entered = false;
  std::thread t([&] {
    entered = enter(ns);
    if (entered) f();
  });
  t.join();
  check(entered, "entering a namespace");
}

// A run time of two workers whose threads live in namespace `ns`.
std::unique_ptr<base::async::Runtime> runtime_in(const std::string& ns, const char* name);

}  // namespace bench::netns
