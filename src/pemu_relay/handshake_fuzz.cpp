// Fuzz target: handshake messages. The first byte picks a decoder; whatever decodes is encoded again and must
// decode to the same message. The client sequence is run over messages cut from the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_relay/handshake.hpp"
#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB

namespace {

using namespace pemu::relay;
using namespace pemu::relay::handshake;

const SigningKey& key() {
  static const SigningKey k = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x42);
    return SigningKey::from_seed(seed);
  }();
  return k;
}

// Messages of the client sequence: each one a length byte and that many bytes (cut short at the end).
void run_client(std::span<const std::uint8_t> in, bool bound) {
  ClientHandshake hs(key(), bound ? std::optional<std::string>("https://relay.example/") : std::nullopt);
  bool answered = false;
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
    const auto message = in.subspan(1, len);
    in = in.subspan(1 + len);
    auto step = hs.on_message(message);
    if (!step) return;
    if (step->send) {
      // Only a challenge is ever answered, only once, with a ClientAuth that verifies against it.
      if (answered) std::abort();
      answered = true;
      auto t = read_frame_type(message);
      if (!t || t->type != FrameType::ServerChallenge || message.size() < t->length + 16) std::abort();
      Challenge c;
      std::copy_n(message.begin() + t->length, 16, c.begin());
      const auto& frame = *step->send;
      if (frame.size() != 98) std::abort();
      auto auth = ClientAuth::from_body(std::span(frame).subspan(1));
      if (!auth || !auth->verify(c, bound ? std::optional<std::string_view>("https://relay.example/") : std::nullopt))
        std::abort();
    }
    if (step->done) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (selector % 6) {
    case 0: {
      auto c = ServerChallenge::from_body(body);
      if (!c) return 0;
      auto frame = c->to_frame();
      auto back = ServerChallenge::from_body(std::span(frame).subspan(1));
      if (!back || back->challenge != c->challenge) std::abort();
      break;
    }
    case 1: {
      auto d = ServerDeniesAuth::from_body(body);
      if (!d) return 0;
      if (d->reason.size() > body.size()) std::abort();
      auto frame = d->to_frame();
      auto back = ServerDeniesAuth::from_body(std::span(frame).subspan(1));
      if (!back || back->reason != d->reason) std::abort();
      break;
    }
    case 2: {
      auto a = ClientAuth::from_body(body);
      if (!a) return 0;
      auto frame = a->to_frame();
      if (frame.size() != 98) std::abort();
      auto back = ClientAuth::from_body(std::span(frame).subspan(1));
      if (!back || !(*back == *a)) std::abort();
      break;
    }
    case 3: {
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      auto a = KeyMaterialClientAuth::from_header_value(text);
      if (!a) return 0;
      // Strict base64url has one spelling per value: the header comes back character for character.
      if (a->into_header_value() != text) std::abort();
      break;
    }
    default: run_client(body, selector & 1); break;
  }
  return 0;
}
