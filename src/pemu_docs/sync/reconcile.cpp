// The reconciliation step of a replica: one received message through range reconciliation, with the replica's
// validation, subscribers, download policy and content statuses.
#include "pemu_docs/sync/replica.hpp"

#include "pemu_docs/ranger/process.hpp"
#include "pemu_docs/sync/validate_batch.hpp"

namespace pemu::docs::sync {

namespace {

// The replica's verdicts on a message's entries: validate_entry's (checked on worker threads for a large
// message) and the empty-entry rule. Entries that pass go into the heads.
class Verdicts final : public ranger::BatchVerdicts {
 public:
  Verdicts(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns, std::span<const Received* const> entries,
           const PeerId& from, SyncOutcome& outcome)
      : checks_(now, keys, ns, entries, from), entries_(entries), outcome_(outcome) {}
  bool valid(size_t i) override {
    const SignedEntry& entry = entries_[i]->first;
    if ((entry.content_len() == 0) != (entry.content_hash() == Hash::empty())) return false;
    if (!checks_.valid(i)) return false;
    outcome_.author_heads.insert(entry.author(), entry.timestamp());
    return true;
  }

 private:
  EntryValidation checks_;
  std::span<const Received* const> entries_;
  SyncOutcome& outcome_;
};

size_t item_entries(const ranger::Message& m) {
  size_t n = 0;
  for (const auto& part : m.parts)
    if (const auto* item = std::get_if<ranger::RangeItem>(&part)) n += item->entries.size();
  return n;
}

}  // namespace

asio::awaitable<ranger::Result<std::optional<ranger::Message>>> Replica::sync_process_message(
    ranger::Message message, PeerId from, SyncOutcome& outcome) {
  const NamespaceId ns = id();
  auto now = now_();
  if (!now) co_return std::unexpected(ranger::Error(now.error()));

  outcome.entries_received += item_entries(message);

  ContentStatusCallback status_cb = info_.content_status_cb;
  // Read once per message; a policy that cannot be read gives way to the default, which wants every content.
  auto read_policy = store_.download_policy();
  const store::DownloadPolicy policy = read_policy ? std::move(*read_policy) : store::DownloadPolicy();

  ranger::Callbacks cb;
  // Entries whose length and hash disagree about emptiness are refused here as they are one at a time; only
  // entries that pass make it into the heads, so a forged entry cannot claim news for its author. Every entry's
  // signatures are checked before any entry of the message is stored; a large message's on several threads.
  cb.validate_batch = [&](ranger::Store&, std::span<const ranger::ReceivedEntry* const> entries) {
    return std::make_unique<Verdicts>(*now, store_.keys(), ns, entries, from, outcome);
  };
  cb.on_insert = [&](ranger::Store&, const SignedEntry& entry, ContentStatus status) -> asio::awaitable<void> {
    if (!info_.subscribers.empty())
      info_.subscribers.send(RemoteInsert{ns, entry, from, policy.matches(entry.entry), status});
    co_return;
  };
  if (status_cb)
    cb.content_status = [status_cb](const SignedEntry& entry) { return (*status_cb)(entry.content_hash()); };

  const ranger::Settings settings{.whole_range_limit = 1, .split_count = 2};
  auto answer = co_await ranger::process_message(store_.entries(), settings, std::move(message), cb);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (*answer) outcome.entries_sent += item_entries(**answer);
  co_return std::move(*answer);
}

}  // namespace pemu::docs::sync
