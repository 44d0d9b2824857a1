// The hint of every cached read: MaybeDirty, the page may have been written by the running write transaction;
// Committed, the caller reads committed pages only.
#pragma once

#include <cstdint>

namespace vorn::tree_store::page_store {

enum class ReadHint : uint8_t { MaybeDirty = 0, Committed = 1 };

}  // namespace vorn::tree_store::page_store
