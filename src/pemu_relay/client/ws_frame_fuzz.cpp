// Fuzz target: WebSocket frames as either role receives them. A decoded frame lies within the input, obeys the
// receiver's masking rule and the control-frame rules, and encodes again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pemu_relay/client/ws_frame.hpp"

using namespace pemu::relay::client::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Role receiver = (data[0] & 1) ? Role::Server : Role::Client;
  const std::size_t limit = (data[0] & 2) ? 64 : 1 << 20;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto r = decode_frame(in, receiver, limit);
  if (!r || !*r) return 0;
  const auto& f = **r;
  if (f.consumed > in.size() || f.payload.size() != f.header.payload_len) std::abort();
  if (f.header.mask.has_value() != (receiver == Role::Server)) std::abort();
  if (is_control(f.header.opcode) && (!f.header.fin || f.payload.size() > kMaxControlPayload)) std::abort();
  if (!is_control(f.header.opcode) && f.payload.size() > limit) std::abort();
  if (f.header.rsv != 0) std::abort();
  std::vector<std::uint8_t> again;
  encode_frame(again, f.header, f.payload);
  if (again.size() != f.consumed || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  if (f.header.opcode == Opcode::Close) (void)parse_close_payload(f.payload);
  return 0;
}
