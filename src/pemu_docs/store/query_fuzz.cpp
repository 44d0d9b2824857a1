// Fuzz target: the compact form of a query decodes, re-encodes to the bytes read, and sizes itself exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_docs/store/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs::store;
  base::codec::Reader r(std::span(data, size));
  auto q = Query::decode(r);
  if (!q) return 0;
  base::codec::Writer w;
  q->encode(w);
  const auto bytes = w.take();
  if (bytes.size() != r.position() || bytes.size() != q->encoded_size() || !std::equal(bytes.begin(), bytes.end(), data))
    std::abort();
  base::codec::Reader again(bytes);
  auto back = Query::decode(again);
  if (!back || !(*back == *q)) std::abort();
  (void)q->debug();
  return 0;
}
