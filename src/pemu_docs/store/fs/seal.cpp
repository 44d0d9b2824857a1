// Sealing and unsealing secret columns under the at-rest key.
#include "pemu_docs/store/fs/seal.hpp"

#include "base/crypto/blake3.hpp"
#include "pemu_docs/store/fs/tables.hpp"

namespace pemu::docs::store::fs {

namespace {
// Part of the input of every stream, so changing a single character makes all columns already
// stored impossible to unseal.
constexpr std::string_view kLabel = "docs.vorn sealed column v1";

// The zero bytes mark where the label and the table name end, so moving characters from one to the
// other changes the hash. The row key has a fixed length and comes last, so it needs no mark.
base::SecretArray<32> stream(const AtRestKey& key, std::string_view table, std::span<const uint8_t, 32> row_key) {
  auto h = base::crypto::blake3::Hasher::keyed(key.bytes());
  const uint8_t sep = 0;
  h.update({reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()});
  h.update({&sep, 1});
  h.update({reinterpret_cast<const uint8_t*>(table.data()), table.size()});
  h.update({&sep, 1});
  h.update(row_key);
  base::SecretArray<32> out;
  h.finalize(out.mutable_bytes());
  return out;
}

// XOR undoes itself, so this one function both seals and unseals. With stream byte 0x5A, 0x0F
// becomes 0x55, and 0x55 becomes 0x0F again.
base::SecretArray<32> xor_stream(const AtRestKey& key, std::string_view table, std::span<const uint8_t, 32> row_key,
                                 std::span<const uint8_t, 32> in) {
  auto s = stream(key, table, row_key);
  for (size_t i = 0; i < 32; ++i) s.mutable_bytes()[i] ^= in[i];
  return s;
}
}  // namespace

std::array<uint8_t, 32> seal(const AtRestKey& key, std::string_view table, std::span<const uint8_t, 32> row_key,
                             std::span<const uint8_t, 32> secret) {
  auto sealed = xor_stream(key, table, row_key, secret);
  std::array<uint8_t, 32> out;
  std::ranges::copy(sealed.bytes(), out.begin());
  return out;
}

template <class S>
static Result<S> unseal(const AtRestKey& key, std::string_view table, std::span<const uint8_t, 32> row_key,
                        std::span<const uint8_t, 32> column) {
  auto plain = xor_stream(key, table, row_key, column);
  auto secret = S::from_bytes(plain.bytes());
  // XOR cannot fail: a wrong key or table name merely yields 32 different bytes. Comparing the
  // derived id with the row key is what detects it.
  if (!std::ranges::equal(secret.id().as_bytes(), row_key)) return std::unexpected(Error(std::string(kUnsealMessage)));
  return secret;
}

Result<Author> unseal_author(const AtRestKey& key, std::span<const uint8_t, 32> row_key,
                             std::span<const uint8_t, 32> column) {
  return unseal<Author>(key, kAuthorsTable, row_key, column);
}

// `table` must be the name used when sealing, otherwise the stream differs.
Result<NamespaceSecret> unseal_namespace(const AtRestKey& key, std::string_view table,
                                         std::span<const uint8_t, 32> row_key, std::span<const uint8_t, 32> column) {
  return unseal<NamespaceSecret>(key, table, row_key, column);
}

}  // namespace pemu::docs::store::fs
