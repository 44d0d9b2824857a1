// Fixed messages of the async kit's errors.
#include "base/async/errors.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/task.hpp"

namespace base::async {

// Maps the async kit's error kinds to fixed phrases, one overload per enum; the views point at
// string literals, which live as long as the program, so callers may keep them.
std::string_view describe(ChannelErrorKind kind) {
  switch (kind) {
    case ChannelErrorKind::Full: return "channel full";
    case ChannelErrorKind::Closed: return "channel closed";
    case ChannelErrorKind::Empty: return "channel empty";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Without a default
  // case, compilers can warn about a kind that has no text.
  return "channel error";
}

std::string_view describe(ActorErrorKind kind) {
  switch (kind) {
    case ActorErrorKind::Stopped: return "actor stopped";
    case ActorErrorKind::NoReply: return "actor dropped the request";
    case ActorErrorKind::Busy: return "actor busy";
  }
  return "actor error";
}

std::string_view describe(BroadcastErrorKind kind) {
  switch (kind) {
    case BroadcastErrorKind::Lagged: return "receiver lagged behind";
    // Closed and Empty read the same as for ChannelErrorKind, so the text alone does not identify
    // the enum.
    case BroadcastErrorKind::Closed: return "channel closed";
    case BroadcastErrorKind::Empty: return "channel empty";
  }
  return "broadcast error";
}

std::string_view describe(BlockingErrorKind kind) {
  switch (kind) {
    // A job that throws runtime_error("disk gone") reports "disk gone" instead of this text.
    case BlockingErrorKind::Failed: return "blocking job failed";
    case BlockingErrorKind::Shutdown: return "runtime is shutting down";
  }
  return "blocking job error";
}

std::string_view describe(JoinErrorKind kind) {
  switch (kind) {
    case JoinErrorKind::Cancelled: return "task was cancelled";
    case JoinErrorKind::Failed: return "task failed";
  }
  return "task error";
}

std::string_view describe(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::ThreadStart: return "could not start runtime threads";
  }
  return "runtime error";
}

}  // namespace base::async
