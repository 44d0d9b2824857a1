// The store's own commands to its main actor, sent by the tasks it started.
#pragma once

#include <string>
#include <variant>

#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/store/fs/import_entry.hpp"

namespace pemu::blobs::store::fs {

// The store's internal command channel's capacity.
inline constexpr size_t kInternalCommandCapacity = 100;

// Ends a temp-tag scope: every count held in it ends. Sent by a batch task when its batch ends.
struct ClearScope {
  api::proto::Scope scope;
  // "ClearScope { scope: Scope(7) }".
  std::string debug() const { return "ClearScope { scope: " + scope.debug() + " }"; }
};

// FinishImport (import_entry.hpp): an import's entry, to be finished by its blob's entity.
using FsInternalCommand = std::variant<ClearScope, FinishImport>;

}  // namespace pemu::blobs::store::fs
