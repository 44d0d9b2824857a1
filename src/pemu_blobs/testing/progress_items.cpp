// Compact forms of progress items for tests.
#include "pemu_blobs/testing/progress_items.hpp"

#include <variant>

namespace pemu::blobs::testing {

namespace proto = api::proto;

// Turns progress items into short strings that a test can compare as a list. Each overload tests
// the variant's alternatives in turn and keeps the one number that matters, an offset or a size,
// or just a name. CopyFinished is written as "CopyDone".
std::string brief(const proto::AddProgressItem& item) {
  using I = proto::AddProgressItem;
  if (const auto* c = std::get_if<I::Copied>(&item.item)) return "Copied(" + std::to_string(c->offset) + ")";
  if (const auto* s = std::get_if<I::Size>(&item.item)) return "Size(" + std::to_string(s->size) + ")";
  if (std::holds_alternative<I::CopyFinished>(item.item)) return "CopyDone";
  if (const auto* o = std::get_if<I::OutboardHashed>(&item.item)) return "Outboard(" + std::to_string(o->offset) + ")";
  if (std::holds_alternative<I::Finished>(item.item)) return "Finished";
  // What is left is Failed; std::get would throw for another alternative. Just the error's kind is
  // shown, so expected strings do not depend on its message.
  return "Failed(" + std::string(api::describe(std::get<I::Failed>(item.item).error.kind())) + ")";
}

std::string brief(const proto::ExportProgressItem& item) {
  using I = proto::ExportProgressItem;
  if (const auto* s = std::get_if<I::Size>(&item.item)) return "Size(" + std::to_string(s->size) + ")";
  if (const auto* c = std::get_if<I::CopyProgress>(&item.item)) return "CopyProgress(" + std::to_string(c->offset) + ")";
  if (std::holds_alternative<I::Done>(item.item)) return "Done";
  return "Failed(" + std::string(api::describe(std::get<I::Failed>(item.item).error.kind())) + ")";
}

}  // namespace pemu::blobs::testing
