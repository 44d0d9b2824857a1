// The info-level spans of the store's blob operations: named after the operation, with the blob's short hash.
#pragma once

#include <string_view>

#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/meta/span.hpp"

namespace pemu::blobs::store::fs {

// A child of `parent` named `name` with the field "hash" set to the hash's short form, as "export_weave{hash=
// 3b1a0c9d2e}"; empty when the store's info events are off (nothing would show it). The events an operation
// logs inside it start with its prefix().
meta::Span op_span(std::string_view name, const Hash& hash, const meta::Span& parent);

}  // namespace pemu::blobs::store::fs
