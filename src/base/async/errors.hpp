// Error values of the async kit: channel sends and receives, actor calls, blocking jobs, run-time start-up.
#pragma once

#include "base/error.hpp"

#include <string_view>
#include <utility>

namespace base::async {

// A send or receive on a channel (bounded, unbounded, one-shot, watch) that did not go through.
enum class ChannelErrorKind {
  Full,    // a bounded channel had no room (try_send only)
  Closed,  // the other side is gone or the channel was closed
  Empty,   // nothing to take yet (try_recv only)
};
std::string_view describe(ChannelErrorKind kind);

struct SendError : base::Error<ChannelErrorKind> {
  using Error::Error;
  using enum ChannelErrorKind;
};
struct RecvError : base::Error<ChannelErrorKind> {
  using Error::Error;
  using enum ChannelErrorKind;
};

// A failed send hands its value back to the sender.
template <class T>
struct SendRejected {
  SendError error;
  T value;

  ChannelErrorKind kind() const { return error.kind(); }
  bool full() const { return error.kind() == ChannelErrorKind::Full; }
  bool closed() const { return error.kind() == ChannelErrorKind::Closed; }
};

// A call through an actor's address that got no answer.
enum class ActorErrorKind {
  Stopped,  // the actor's mailbox is closed: the actor has stopped
  NoReply,  // the actor dropped the request without answering
  Busy,     // the mailbox was full (try_call only)
};
std::string_view describe(ActorErrorKind kind);

struct ActorError : base::Error<ActorErrorKind> {
  using Error::Error;
  using enum ActorErrorKind;
};

// A blocking job that gave no value.
enum class BlockingErrorKind {
  Failed,    // the job threw; the error's message is the exception's text
  Shutdown,  // the run time is shutting down and did not start the job
};
std::string_view describe(BlockingErrorKind kind);

struct BlockingError : base::Error<BlockingErrorKind> {
  using Error::Error;
  using enum BlockingErrorKind;
};

enum class RuntimeErrorKind {
  ThreadStart,  // a worker thread could not be started
};
std::string_view describe(RuntimeErrorKind kind);

struct RuntimeError : base::Error<RuntimeErrorKind> {
  using Error::Error;
  using enum RuntimeErrorKind;
};

}  // namespace base::async
