// The rows the engine benchmarks share: 1M random 16-byte keys with 100-byte values, 1,000 further keys for
// single-row commits and 1M probe positions, drawn in that order from one seeded generator, plus the helpers
// that run a store's figures in a child process of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace bench::engine {

inline constexpr size_t N = 1'000'000;
inline constexpr size_t VALUE = 100;
inline constexpr size_t SINGLE = 1000;
inline constexpr size_t PROBES = 1'000'000;

using Key = std::array<uint8_t, 16>;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "engine bench: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Rows {
  std::vector<Key> keys;    // insertion order (random)
  std::vector<Key> single;     // keys of the single-row transactions
  std::vector<size_t> probes;  // positions in `keys`
  std::vector<uint8_t> value = std::vector<uint8_t>(VALUE, 0x5A);

  // Draws from `rng`, which the caller may go on using for rows of its own.
  explicit Rows(std::mt19937_64& rng) {
    auto fill = [&](Key& k) {
      for (size_t i = 0; i < 16; i += 8) {
        const uint64_t r = rng();
        std::memcpy(k.data() + i, &r, 8);
      }
    };
    keys.resize(N);
    for (auto& k : keys) fill(k);
    single.resize(SINGLE);
    for (auto& k : single) fill(k);
    probes.resize(PROBES);
    for (auto& p : probes) p = rng() % N;
  }
};

// Runs `body` in a forked child and returns what it returned. Every store measured this way starts from the
// same process state (the parent's rows already in memory, nothing of another store in the heap or the caches
// of the allocator), so the order in which the stores run does not favour the later ones.
template <class Result, class Body>
Result in_child(Body&& body) {
  static_assert(std::is_trivially_copyable_v<Result>);
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    const Result r = body();
    const auto* p = reinterpret_cast<const char*>(&r);
    for (size_t done = 0; done < sizeof r;) {
      const ssize_t n = ::write(fds[1], p + done, sizeof r - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  Result r{};
  auto* p = reinterpret_cast<char*>(&r);
  size_t done = 0;
  while (done < sizeof r) {
    const ssize_t n = ::read(fds[0], p + done, sizeof r - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || done != sizeof r)
    die("a measuring child failed");
  return r;
}

}  // namespace bench::engine
