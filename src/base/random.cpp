// The operating system's random source.
#include "base/random.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

namespace base::random {
namespace {

// Top of this thread's stack of sources, linked through previous_; null means the system's source.
thread_local ScopedSource* current = nullptr;

std::expected<void, RandomError> fill_from_device(std::span<uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(RandomError(RandomError::Unavailable, AnyError(std::strerror(errno))));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A signal interrupted the read before any byte arrived, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(n == 0 ? RandomError(RandomError::ShortRead)
                                    : RandomError(RandomError::Unavailable, AnyError(std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string_view describe(RandomErrorKind kind) {
  switch (kind) {
    case RandomErrorKind::Unavailable: return "random source unavailable";
    case RandomErrorKind::ShortRead: return "random source returned no bytes";
  }
  // Reached only for a value outside the enumeration.
  return "random source failed";
}

std::expected<void, RandomError> fill(std::span<uint8_t> out) {
  if (current) return current->fill_(out);
  return fill_from_system(out);
}

std::expected<void, RandomError> fill_from_system(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t want = out.size() - done;
    ssize_t n = ::getrandom(out.data() + done, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel lacks the call, so the device fills just the part still missing.
      if (errno == ENOSYS) return fill_from_device(out.subspan(done));
      return std::unexpected(RandomError(RandomError::Unavailable, AnyError(std::strerror(errno))));
    }
    // want is never zero here, so a zero result would make the loop spin without progress; a count
    // above want would push done past the buffer.
    if (n == 0 || static_cast<size_t>(n) > want) return std::unexpected(RandomError(RandomError::ShortRead));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Sources must be destroyed in reverse order of creation, on the thread that made them, because
// the destructor simply restores the pointer saved here.
ScopedSource::ScopedSource(Fill fill) : fill_(std::move(fill)), previous_(current) { current = this; }
ScopedSource::~ScopedSource() { current = previous_; }

}  // namespace base::random
