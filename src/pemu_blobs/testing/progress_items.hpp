// Compact forms of import and export progress items for test tables: "Copied(10000)", "Size(16384)",
// "CopyDone", "Outboard(0)", "Finished", "Failed(<kind>)"; "Size(9)", "CopyProgress(0)", "Done".
#pragma once

#include <string>
#include <vector>

#include "pemu_blobs/api/proto/items.hpp"

namespace pemu::blobs::testing {

std::string brief(const api::proto::AddProgressItem& item);
std::string brief(const api::proto::ExportProgressItem& item);

template <class T>
std::vector<std::string> briefs(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(brief(i));
  return out;
}

}  // namespace pemu::blobs::testing
