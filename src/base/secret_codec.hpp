// Serialising secrets: the encoding is measured first and then written once into a buffer of exactly its
// size, so no growth leaves a copy of the secret in freed memory.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "base/codec.hpp"
#include "base/secret.hpp"

namespace base {

// Calls `encode(codec::Writer&)` twice, counting and then writing; both calls must write the same fields.
template <class Encode>
SecretVec encode_secret(Encode&& encode) {
  auto counter = codec::Writer::counter();
  encode(counter);
  std::vector<uint8_t> buf;
  buf.reserve(counter.counted());
  codec::Writer w(buf);
  encode(w);
  // More bytes than counted would have moved the buffer and left the old one unwiped.
  assert(buf.size() == counter.counted());
  return SecretVec::adopt(std::move(buf));
}

}  // namespace base
