// Fuzz target: relay frames in both directions. The first byte picks the protocol version and the direction;
// whatever decodes is encoded again and must decode to the same message, within the input's bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pemu_relay/messages.hpp"
#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB

namespace {

using namespace pemu::relay;

void check_slices(const SharedBytes& frame, const Datagrams& d) {
  // Payloads are views into the received frame, never copies and never beyond it.
  if (!d.contents.empty() && !d.contents.shares_storage_with(frame)) std::abort();
  if (d.contents.size() > frame.size()) std::abort();
  if (static_cast<std::uint8_t>(d.ecn) > 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const ProtocolVersion version = static_cast<ProtocolVersion>(1 + selector % 3);
  const SharedBytes frame = SharedBytes::copy_from(std::span(data + 1, size - 1));
  KeyCache keys(4);

  if (selector & 0x80) {
    auto msg = client_to_relay_from_bytes(frame, keys);
    if (!msg) return 0;
    if (auto* d = std::get_if<ClientDatagrams>(&*msg)) check_slices(frame, d->datagrams);
    const std::vector<std::uint8_t> again = to_bytes(*msg);
    if (again.size() > frame.size()) std::abort();  // re-encoding is canonical: never longer than the input
    auto back = client_to_relay_from_bytes(SharedBytes(again), keys);
    if (!back || !(*back == *msg)) std::abort();
    return 0;
  }

  auto msg = relay_to_client_from_bytes(frame, keys, version);
  if (!msg) {
    // Size is judged before direction: a body over the limit never reports anything else.
    if (frame.size() > kMaxPacketSize + 8 && msg.error().kind() != proto::ErrorKind::FrameTooLarge &&
        msg.error().kind() != proto::ErrorKind::FrameTypeError)
      std::abort();
    return 0;
  }
  if (auto* d = std::get_if<RelayDatagrams>(&*msg)) check_slices(frame, d->datagrams);
  const std::vector<std::uint8_t> again = to_bytes(*msg);
  if (again.size() > frame.size()) std::abort();
  auto back = relay_to_client_from_bytes(SharedBytes(again), keys, version);
  if (!back || !(*back == *msg)) std::abort();
  return 0;
}
