// The probe decoder and tracker on arbitrary datagrams: never a crash, never more candidates than the wire bound, and
// never an answer larger than what came.
#include "pemu/socket/probe/path_probe.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::socket::probe;
  std::span<const std::uint8_t> d(data, size);
  auto p = decode(d);
  if (p && p->type == ProbeType::Answer && !p->observed) std::abort();
  if (p && p->candidates.size() > kMaxWireCandidates) std::abort();
  static base::async::ManualClock clock;
  ProbeKey key{};
  ProbeTracker t(key, clock);
  auto r = t.on_datagram(d, pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 1));
  if (auto* reply = std::get_if<ProbeTracker::Reply>(&r); reply && reply->datagram.size() > size) std::abort();
  return 0;
}
