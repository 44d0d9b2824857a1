// Fuzz target: the blob transfer request and observe item readers. Byte 0 picks the reader; whatever decodes is
// written again and must read back to the same value and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_blobs/protocol/request.hpp"

using namespace pemu::blobs::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto q = Request::decode(in);
    if (!q) return 0;
    const auto bytes = q->encode();
    auto again = Request::decode(bytes);
    if (!again || !(*again == *q) || again->encode() != bytes) std::abort();
  } else {
    auto item = decode_body<ObserveItem>(in);
    if (!item) return 0;
    const auto bytes = encode_body(*item);
    auto again = decode_body<ObserveItem>(bytes);
    if (!again || !(*again == *item) || encode_body(*again) != bytes) std::abort();
  }
  return 0;
}
