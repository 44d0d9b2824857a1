// Fuzz target: peer address records. Whatever decodes writes back to bytes that decode to the same record, and
// our own encoding of it stays within the peer data size.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_gossip/net/addr_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = pemu_gossip::net;
  auto info = net::decode_peer_data(std::span(data, size));
  if (!info) return 0;
  base::codec::Writer w;
  info->encode(w);
  auto bytes = w.take();
  auto again = net::decode_peer_data(bytes);
  if (!again || !(*again == *info)) std::abort();
  if (net::encode_peer_data(*info).size() > pemu_gossip::proto::kMaxPeerDataSize) std::abort();
  return 0;
}
