// The relay actors' error texts.
#include "pemu_relay/relay_errors.hpp"

#include <cstdint>

namespace pemu::relay {

namespace {
// v / unit with up to the digits below the unit that are not zero.
std::string scaled(std::uint64_t v, std::uint64_t unit, std::string_view suffix) {
  // The unit must be a power of ten, because the padding below takes the number of fraction digits
  // from the unit's zeros.
  std::string out = std::to_string(v / unit);
  std::uint64_t rest = v % unit;
  // A whole number gets no fraction. The check also keeps the trimming loop in bounds: a rest
  // other than zero has a digit at which the loop stops.
  if (rest != 0) {
    std::string frac = std::to_string(rest);
    // Restores the leading zeros lost by to_string. For 1050 ns in units of 1000 the rest is "50";
    // 4 - 1 - 2 = 1 zero makes it "050", trimming leaves "05", and the result is "1.05µs".
    frac.insert(0, std::to_string(unit).size() - 1 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + std::string(suffix);
}
}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  // Negative durations count as zero and print "0ns"; casting them directly would give huge
  // unsigned values.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Tested from the largest unit down, so the first match leaves a whole part of at least 1:
  // 1'500'000 ns prints "1.5ms", while 999'999 ns stays "999.999µs".
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

std::string_view describe(DialErrorKind kind) {
  switch (kind) {
    case DialErrorKind::Connect: return "unable to connect";
    case DialErrorKind::Timeout: return "timeout trying to establish a connection";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so compilers
  // can warn when a new enumerator is not handled.
  return "dial failed";
}

DialError DialError::connect(base::AnyError source, pemu_base::Meta meta) {
  DialError e(Connect, std::move(source));
  // The private constructors take no meta, so it is set afterwards, replacing the
  // default-constructed one.
  e.meta = meta;
  return e;
}

DialError DialError::timeout(std::chrono::nanoseconds limit, pemu_base::Meta meta) {
  // The limit goes into the message through duration_debug, so 10 s reads "timeout (>10s) trying
  // to establish a connection". The number is also kept in the limit field, which stays 0 for
  // connect errors.
  DialError e(Timeout, "timeout (>" + duration_debug(limit) + ") trying to establish a connection");
  e.limit = limit;
  e.meta = meta;
  return e;
}

std::string_view describe(RunErrorKind kind) {
  switch (kind) {
    case RunErrorKind::SendTimeout: return "Send timeout";
    case RunErrorKind::PingTimeout: return "Ping timeout";
    case RunErrorKind::LocalIpInvalid: return "Local IP no longer valid";
    case RunErrorKind::LocalAddrMissing: return "No local address";
    case RunErrorKind::StreamClosedServer: return "Stream closed by server.";
    case RunErrorKind::ClientStreamRead: return "Client stream read failed";
    case RunErrorKind::ClientStreamWrite: return "Client stream write failed";
  }
  return "relay connection ended";
}

std::string_view describe(RelayConnectionErrorKind kind) {
  switch (kind) {
    case RelayConnectionErrorKind::Dial: return "Failed to connect to relay server";
    case RelayConnectionErrorKind::Handshake: return "Failed to handshake with relay server";
    case RelayConnectionErrorKind::Established: return "Lost connection to relay server";
  }
  return "relay connection failed";
}

RelayConnectionError RelayConnectionError::dial(DialError source, pemu_base::Meta meta) {
  return RelayConnectionError(Dial, base::AnyError(std::move(source)), meta);
}
// Takes the same source type as established, so the kind alone records whether the connection
// ended during the handshake or after it.
RelayConnectionError RelayConnectionError::handshake(RunError source, pemu_base::Meta meta) {
  return RelayConnectionError(Handshake, base::AnyError(std::move(source)), meta);
}
RelayConnectionError RelayConnectionError::established(RunError source, pemu_base::Meta meta) {
  return RelayConnectionError(Established, base::AnyError(std::move(source)), meta);
}

}  // namespace pemu::relay
