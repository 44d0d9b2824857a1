// Fixed messages of the async kit's errors.
#include "base/async/errors.hpp"

namespace base::async {

std::string_view describe(ChannelErrorKind kind) {
  switch (kind) {
    case ChannelErrorKind::Full: return "channel full";
    case ChannelErrorKind::Closed: return "channel closed";
    case ChannelErrorKind::Empty: return "channel empty";
  }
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

std::string_view describe(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::ThreadStart: return "could not start runtime threads";
  }
  return "runtime error";
}

}  // namespace base::async
