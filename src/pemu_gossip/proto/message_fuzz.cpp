// Fuzz target: gossip frames. Whatever decodes encodes in exactly its counted size and decodes again to the same
// message; nothing else but a refusal may happen.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pemu_gossip/proto/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = pemu_gossip::proto;
  auto m = proto::decode(std::span(data, size));
  if (!m) return 0;
  std::vector<std::uint8_t> buf(proto::encoded_size(*m));
  auto n = proto::encode(*m, buf);
  if (!n || *n != buf.size()) std::abort();
  auto again = proto::decode(buf);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
