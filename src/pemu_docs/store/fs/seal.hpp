// Sealed secret columns: a secret is stored as secret XOR a stream bound to its row (keyed BLAKE3 under the
// at-rest key over label, table name and row key). The row key is the secret's own public key, so no stream
// serves two plaintexts, and unsealing checks that the secret derives that key.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "pemu_docs/store/fs/store.hpp"

namespace pemu::docs::store::fs {

// The 32-byte column for `secret` in `table` under `row_key`. Not secret itself.
std::array<uint8_t, 32> seal(const AtRestKey& key, std::string_view table, std::span<const uint8_t, 32> row_key,
                             std::span<const uint8_t, 32> secret);
// kUnsealMessage when the derived public key is not the row key.
Result<Author> unseal_author(const AtRestKey& key, std::span<const uint8_t, 32> row_key,
                             std::span<const uint8_t, 32> column);
Result<NamespaceSecret> unseal_namespace(const AtRestKey& key, std::string_view table,
                                         std::span<const uint8_t, 32> row_key, std::span<const uint8_t, 32> column);

}  // namespace pemu::docs::store::fs
