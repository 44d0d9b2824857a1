// The info-level spans of the store's blob operations.
#include "pemu_blobs/store/fs/spans.hpp"

#include "base/log.hpp"

namespace pemu::blobs::store::fs {

meta::Span op_span(std::string_view name, const Hash& hash, const meta::Span& parent) {
  static const auto log = base::log::logger("pemu_blobs::store::fs");
  if (!log->should_log(spdlog::level::info)) return {};
  return meta::Span::make(name, "hash=" + hash.fmt_short(), parent);
}

}  // namespace pemu::blobs::store::fs
