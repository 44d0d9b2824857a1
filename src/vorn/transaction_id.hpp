// The id of a commit: grows by one with every write transaction.
#pragma once

#include <compare>
#include <cstdint>

namespace vorn {

struct TransactionId {
  uint64_t value = 0;

  TransactionId next() const { return TransactionId{value + 1}; }
  friend auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

}  // namespace vorn
