// Display forms of the document store's actions.
#include "pemu_docs/actor/action.hpp"

namespace pemu::docs::actor {

// Turns actions into display names by using the variant's active index as the position in a name
// table. Names must therefore stand in the order of the variant's alternatives; the static_asserts
// catch a differing count but not two swapped names.
std::string_view display(const ReplicaAction& a) {
  static constexpr std::string_view kNames[] = {
      "Open",         "Close",           "GetState",     "SetSync",           "Subscribe",
      "Unsubscribe",  "InsertLocal",     "DeletePrefix", "InsertRemote",      "SyncInitialMessage",
      "SyncProcessMessage", "GetSyncPeers", "RegisterUsefulPeer", "GetExact", "GetMany",
      "DropReplica",  "ExportSecretKey", "HasNewsForUs", "SetDownloadPolicy", "GetDownloadPolicy",
  };
  static_assert(std::size(kNames) == std::variant_size_v<ReplicaAction>);
  return kNames[a.index()];
}

std::string display(const Action& a) {
  static constexpr std::string_view kNames[] = {
      "NewAuthor",    "ExportAuthor",  "DeleteAuthor", "NewReplica", "ListAuthors",
      "ListReplicas", "ContentHashes", "FlushStore",   "Replica",    "Shutdown",
  };
  static_assert(std::size(kNames) == std::variant_size_v<Action::variant>);
  // Handled before the table because it also shows the namespace and inner action. Its "Replica"
  // entry still has to stay, or "Shutdown" would move out of place.
  if (const auto* r = std::get_if<action::Replica>(&a))
    return "Replica(" + r->namespace_id.fmt_short() + ", " + std::string(display(r->action)) + ")";
  return std::string(kNames[a.index()]);
}

}  // namespace pemu::docs::actor
