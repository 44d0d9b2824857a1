// Fuzz target: the live engine's gossip message and the subscriber events. The first byte picks the decoder;
// whatever decodes encodes again and decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_docs/engine/live_event.hpp"
#include "pemu_docs/engine/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs::engine;
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    base::codec::Reader r(in);
    auto ev = decode_live_event(r);
    if (!ev) return 0;
    base::codec::Writer w;
    if (!encode(w, *ev)) std::abort();
    const auto bytes = w.take();
    base::codec::Reader again(bytes);
    auto back = decode_live_event(again);
    if (!back || !(*back == *ev) || !again.empty()) std::abort();
    (void)debug(*ev);
  } else {
    auto op = decode_op(in);
    if (!op) return 0;
    const auto bytes = encode(*op);
    auto back = decode_op(bytes);
    if (!back || !(*back == *op)) std::abort();
    (void)debug(*op);
  }
  return 0;
}
