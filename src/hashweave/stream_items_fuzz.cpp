// Fuzz target: the serialised forms of stream items, encoder items and encoder errors. Whatever decodes writes back to bytes
// that decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hashweave/stream.hpp"

using namespace hashweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::codec::Reader r(std::span(data + 1, size - 1));
  if (data[0] % 3 == 2) {
    auto item = EncodedItem::decode(r);
    if (!item) return 0;
    base::codec::Writer w;
    item->encode(w);
    base::codec::Reader r2(w.buf());
    auto again = EncodedItem::decode(r2);
    if (!again || *again != *item || !r2.empty()) std::abort();
  } else if (data[0] % 3 == 0) {
    auto item = WeaveContentItem::decode(r);
    if (!item) return 0;
    base::codec::Writer w;
    item->encode(w);
    base::codec::Reader r2(w.buf());
    auto again = WeaveContentItem::decode(r2);
    if (!again || *again != *item || !r2.empty()) std::abort();
  } else {
    auto e = EncodeError::decode(r);
    if (!e) return 0;
    base::codec::Writer w;
    e->encode(w);
    base::codec::Reader r2(w.buf());
    auto again = EncodeError::decode(r2);
    if (!again || again->message() != e->message() || !r2.empty()) std::abort();
  }
  return 0;
}
