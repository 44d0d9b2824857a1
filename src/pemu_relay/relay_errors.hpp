// The relay actors' errors: why a dial failed (DialError), why a connection ended (RunError), and how a relay
// connection failed as a whole (RelayConnectionError). None is transparent: each prints its own message first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pemu_base/meta.hpp"

namespace pemu::relay {

// A duration as debug output writes it: "0ns", "999ns", "1.5µs", "10ms", "1.5s".
std::string duration_debug(std::chrono::nanoseconds d);

enum class DialErrorKind { Connect, Timeout };
std::string_view describe(DialErrorKind kind);
// Connect: "unable to connect", caused by the relay client's connect error.
// Timeout: "timeout (>{timeout:?}) trying to establish a connection".
struct DialError : base::Error<DialErrorKind> {
  using enum DialErrorKind;
  static DialError connect(base::AnyError source, pemu_base::Meta meta = pemu_base::Meta::here());
  static DialError timeout(std::chrono::nanoseconds limit, pemu_base::Meta meta = pemu_base::Meta::here());
  std::chrono::nanoseconds limit{0};  // Timeout
  pemu_base::Meta meta;

 private:
  DialError(DialErrorKind kind, base::AnyError source) : Error(kind, std::move(source)) {}
  DialError(DialErrorKind kind, std::string text) : Error(kind, std::move(text)) {}
};

enum class RunErrorKind {
  SendTimeout,
  PingTimeout,
  LocalIpInvalid,
  LocalAddrMissing,
  StreamClosedServer,
  ClientStreamRead,   // caused by the relay client's receive error
  ClientStreamWrite,  // caused by the relay client's send error
};
std::string_view describe(RunErrorKind kind);
struct RunError : base::Error<RunErrorKind> {
  using enum RunErrorKind;
  RunError(RunErrorKind kind, pemu_base::Meta meta = pemu_base::Meta::here()) : Error(kind), meta(meta) {}  // NOLINT
  RunError(RunErrorKind kind, base::AnyError source, pemu_base::Meta meta = pemu_base::Meta::here())
      : Error(kind, std::move(source)), meta(meta) {}
  pemu_base::Meta meta;
};

enum class RelayConnectionErrorKind { Dial, Handshake, Established };
std::string_view describe(RelayConnectionErrorKind kind);
// Dial: "Failed to connect to relay server" (a DialError); Handshake: "Failed to handshake with relay server" and
// Established: "Lost connection to relay server" (a RunError).
struct RelayConnectionError : base::Error<RelayConnectionErrorKind> {
  using enum RelayConnectionErrorKind;
  static RelayConnectionError dial(DialError source, pemu_base::Meta meta = pemu_base::Meta::here());
  static RelayConnectionError handshake(RunError source, pemu_base::Meta meta = pemu_base::Meta::here());
  static RelayConnectionError established(RunError source, pemu_base::Meta meta = pemu_base::Meta::here());
  pemu_base::Meta meta;

 private:
  RelayConnectionError(RelayConnectionErrorKind kind, base::AnyError source, pemu_base::Meta meta)
      : Error(kind, std::move(source)), meta(meta) {}
};

}  // namespace pemu::relay
