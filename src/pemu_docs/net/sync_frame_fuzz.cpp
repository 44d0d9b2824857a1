// Fuzz target: the sync frame reader over arbitrary stream bytes. Every frame it yields re-encodes to a frame
// that reads back to the same message, a refused or partial frame leaves the buffer as it was, and the buffer
// never grows.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pemu_docs/net/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs::net::codec;
  const SyncCodec codec(1 << 16);
  std::vector<uint8_t> in(data, data + size);
  for (;;) {
    const size_t before = in.size();
    auto m = codec.decode_eof(in);
    if (!m) {
      if (in.size() != before) std::abort();
      return 0;
    }
    if (!*m) return in.empty() ? 0 : (std::abort(), 0);
    if (in.size() >= before) std::abort();
    std::vector<uint8_t> frame;
    if (!codec.encode(**m, frame)) std::abort();
    auto again = codec.decode(frame);
    if (!again || !*again || !(**again == **m) || !frame.empty()) std::abort();
  }
}
