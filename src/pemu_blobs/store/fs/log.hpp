// The store's logger, shared by its files.
#pragma once

#include <memory>

#include "base/log.hpp"

namespace pemu::blobs::store::fs {

inline const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_blobs::store::fs");
  return l;
}

}  // namespace pemu::blobs::store::fs
