// The receiving side of reconciliation: answers items, inserts received entries, splits differing ranges.
#include "pemu_docs/ranger/process.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pemu::docs::ranger {

namespace {

using Entries = std::vector<std::pair<SignedEntry, ContentStatus>>;

// Looks up the statuses of `entries` with at most kMaxConcurrentStatusLookups running at once; the results
// are paired with the entries in list order, whatever order the lookups finish in.
asio::awaitable<Entries> with_statuses(std::vector<SignedEntry> entries, const ContentStatusCallback& lookup) {
  Entries out;
  out.reserve(entries.size());
  if (!lookup) {
    for (auto& e : entries) out.emplace_back(std::move(e), ContentStatus::Missing);
    co_return out;
  }
  // Shared with the lookups, so that a lookup finishing after this coroutine was torn down touches live state.
  struct State {
    State(asio::any_io_executor ex, std::vector<SignedEntry> e, ContentStatusCallback f)
        : entries(std::move(e)), lookup(std::move(f)), statuses(entries.size(), ContentStatus::Missing),
          failures(entries.size()), done(ex, entries.size()) {}
    std::vector<SignedEntry> entries;
    ContentStatusCallback lookup;
    std::vector<ContentStatus> statuses;
    std::vector<std::exception_ptr> failures;
    // Every finished lookup sends its index; the capacity holds all of them, so a send never waits.
    asio::experimental::concurrent_channel<void(asio::error_code, size_t)> done;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(ex, std::move(entries), lookup);
  const size_t n = st->entries.size();
  size_t started = 0, finished = 0;
  auto start_next = [&] {
    const size_t i = started++;
    asio::co_spawn(
        ex, [st, i]() -> asio::awaitable<ContentStatus> { co_return co_await st->lookup(st->entries[i]); },
        [st, i](std::exception_ptr ep, ContentStatus s) {
          if (ep) st->failures[i] = ep;
          else st->statuses[i] = s;
          st->done.try_send(asio::error_code{}, i);
        });
  };
  while (started < n && started < kMaxConcurrentStatusLookups) start_next();
  while (finished < n) {
    co_await st->done.async_receive(asio::use_awaitable);
    ++finished;
    if (started < n) start_next();
  }
  for (auto& f : st->failures)
    if (f) std::rethrow_exception(f);
  for (size_t i = 0; i < n; ++i) out.emplace_back(std::move(st->entries[i]), st->statuses[i]);
  co_return out;
}

// All entries of a listing, or the first read failure.
Result<std::vector<SignedEntry>> all_read(Result<std::vector<Result<SignedEntry>>> listed) {
  if (!listed) return std::unexpected(listed.error());
  std::vector<SignedEntry> out;
  out.reserve(listed->size());
  for (auto& e : *listed) {
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The sub-ranges of a differing range whose local listing is `local` (n >= 2 entries).
Result<std::vector<Range>> split(const Range& range, const std::vector<SignedEntry>& local, size_t k) {
  const size_t n = local.size();
  size_t s = 0;
  while (s < n && local[s].entry.id < range.start) ++s;
  std::vector<Key> pivots;
  pivots.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const size_t pos = (s + (((i % k) + 1) * n) / k) % n;
    if (pos >= n) return std::unexpected(Error("missing entry"));
    pivots.push_back(local[pos].entry.id);
  }
  std::vector<Range> out;
  if (range.is_all()) {
    for (size_t i = 0; i < k; ++i) {
      const Key& a = pivots[i];
      const Key& b = pivots[(i + 1) % k];
      if (a != b) out.push_back(Range{a, b});
    }
    return out;
  }
  out.push_back(Range{range.start, pivots[0]});
  for (size_t i = 0; i + 2 < k; ++i)
    if (pivots[i] != pivots[i + 1]) out.push_back(Range{pivots[i], pivots[i + 1]});
  out.push_back(Range{pivots[k - 2], range.end});
  return out;
}

// The keys a range holds as at most two half-open spans of byte strings; `hi` empty: no upper bound.
struct Span {
  std::span<const uint8_t> lo;
  std::optional<std::span<const uint8_t>> hi;
  size_t part;
};

bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::ranges::lexicographical_compare(a, b);
}

const Range& range_of(const MessagePart& part) {
  if (auto* fp = std::get_if<RangeFingerprint>(&part)) return fp->range;
  return std::get<RangeItem>(part).range;
}

std::string text_of(size_t n) { return std::to_string(n); }

}  // namespace

Result<void> check_received_parts(const Message& message, size_t max_parts) {
  if (message.parts.size() > max_parts)
    return std::unexpected(Error("received message has " + text_of(message.parts.size()) + " parts, more than " +
                                 text_of(max_parts)));
  std::vector<Span> spans;
  spans.reserve(message.parts.size() + 1);
  for (size_t i = 0; i < message.parts.size(); ++i) {
    const Range& r = range_of(message.parts[i]);
    const auto start = r.start.as_bytes();
    const auto end = r.end.as_bytes();
    if (r.is_all()) {
      spans.push_back(Span{{}, std::nullopt, i});
    } else if (bytes_less(start, end)) {
      spans.push_back(Span{start, end, i});
    } else {
      // Wrapping: from start on, and below end (identifiers are never empty, so that part holds keys too).
      spans.push_back(Span{start, std::nullopt, i});
      spans.push_back(Span{{}, end, i});
    }
  }
  std::ranges::sort(spans, [](const Span& a, const Span& b) { return bytes_less(a.lo, b.lo); });
  // Sorted by their lower bounds, spans that share no key follow each other without overlap.
  for (size_t i = 1; i < spans.size(); ++i) {
    const Span& prev = spans[i - 1];
    if (prev.hi && !bytes_less(spans[i].lo, *prev.hi)) continue;
    if (range_of(message.parts[prev.part]) == range_of(message.parts[spans[i].part]))
      return std::unexpected(Error("received message repeats a range"));
    return std::unexpected(Error("received message has overlapping ranges"));
  }
  return {};
}

asio::awaitable<Result<std::optional<Message>>> process_message(Store& store, const Settings& settings,
                                                                Message message, const Callbacks& cb) {
  const size_t k = std::max<size_t>(settings.split_count, 2);
  if (auto ok = check_received_parts(message, settings.max_parts); !ok) co_return std::unexpected(ok.error());
  std::vector<RangeItem*> items;
  std::vector<RangeFingerprint*> fingerprints;
  for (auto& part : message.parts) {
    if (auto* item = std::get_if<RangeItem>(&part)) items.push_back(item);
    else fingerprints.push_back(&std::get<RangeFingerprint>(part));
  }
  // Every range is checked before any row is read or written.
  for (auto* item : items)
    if (auto ok = store.check_received_range(item->range); !ok) co_return std::unexpected(ok.error());
  for (auto* fp : fingerprints)
    if (auto ok = store.check_received_range(fp->range); !ok) co_return std::unexpected(ok.error());

  // Verdicts of the batch validation, one per received entry in message order; asked in the same order. They
  // are destroyed before `received` and `message`, whose entries they may still be checking.
  std::vector<const ReceivedEntry*> received;  // outlives `verdicts`, which may read it
  std::unique_ptr<BatchVerdicts> verdicts;
  if (cb.validate_batch) {
    for (auto* item : items)
      for (const auto& e : item->entries) received.push_back(&e);
    verdicts = cb.validate_batch(store, received);
    if (!verdicts) co_return std::unexpected(Error("batch validation gave no verdicts"));
  }
  size_t next_verdict = 0;

  // What this message has had listed so far; past the bound the message fails.
  size_t listed = 0;
  auto list = [&](const Range& range) -> Result<std::vector<Result<SignedEntry>>> {
    auto got = store.get_range(range);
    if (!got) return got;
    listed += got->size();
    if (listed > settings.max_listed)
      return std::unexpected(Error("received message asks for more than " + text_of(settings.max_listed) +
                                   " entries to be listed"));
    return got;
  };
  // The answer's encoded size so far; a part that would take it past the bound fails the message before its
  // content statuses are looked up.
  Message answer;
  size_t answer_bytes = 0;
  auto fits = [&](size_t part_bytes) -> Result<void> {
    const size_t total = answer_bytes + part_bytes + base::codec::varint_size(answer.parts.size() + 1);
    if (total > settings.max_answer_bytes)
      return std::unexpected(Error("answer to a received message would exceed " +
                                   text_of(settings.max_answer_bytes) + " bytes"));
    answer_bytes += part_bytes;
    return {};
  };
  for (auto* item : items) {
    std::optional<Entries> reply;
    if (!item->is_reply) {
      auto local = all_read(list(item->range));
      if (!local) co_return std::unexpected(local.error());
      // Theirs by identifier, each identifier's greatest value last: one search per local entry instead of a
      // scan of the whole item (which a large item and range would make quadratic).
      std::vector<const SignedEntry*> theirs;
      theirs.reserve(item->entries.size());
      for (const auto& e : item->entries) theirs.push_back(&e.first);
      std::ranges::sort(theirs, [](const SignedEntry* a, const SignedEntry* b) {
        if (auto c = a->entry.id <=> b->entry.id; c != 0) return c < 0;
        return compare_values(*a, *b) < 0;
      });
      std::vector<SignedEntry> missing;
      for (auto& mine : *local) {
        auto past = std::ranges::upper_bound(theirs, mine.entry.id, std::less<>{},
                                             [](const SignedEntry* e) -> const Key& { return e->entry.id; });
        const bool superseded =
            past != theirs.begin() && (*std::prev(past))->entry.id == mine.entry.id &&
            compare_values(**std::prev(past), mine) >= 0;
        if (!superseded) missing.push_back(std::move(mine));
      }
      if (!missing.empty())
        if (auto ok = fits(item_encoded_size(item->range, missing)); !ok) co_return std::unexpected(ok.error());
      reply = co_await with_statuses(std::move(missing), cb.content_status);
    }
    for (const auto& [entry, status] : item->entries) {
      if (cb.validate_batch) {
        if (!verdicts->valid(next_verdict++)) continue;
      } else if (cb.validate && !cb.validate(store, entry, status)) {
        continue;
      }
      auto outcome = put(store, entry);
      if (!outcome) co_return std::unexpected(outcome.error());
      if (std::holds_alternative<Inserted>(*outcome) && cb.on_insert) co_await cb.on_insert(store, entry, status);
    }
    if (reply && !reply->empty()) answer.parts.emplace_back(RangeItem{item->range, std::move(*reply), true});
  }

  for (auto* fp : fingerprints) {
    // A peer with nothing in the range (the first message of an initial sync) gets the whole listing: its
    // fingerprint is not worth computing first (equal only when the listing is empty).
    const bool peer_empty = fp->fingerprint == Fingerprint::empty();
    if (!peer_empty) {
      auto local_fp = store.get_fingerprint(fp->range);
      if (!local_fp) co_return std::unexpected(local_fp.error());
      if (*local_fp == fp->fingerprint) continue;
    }
    auto local = all_read(list(fp->range));
    if (!local) co_return std::unexpected(local.error());
    if (peer_empty && local->empty()) continue;
    if (local->size() <= 1 || peer_empty) {
      if (auto ok = fits(item_encoded_size(fp->range, *local)); !ok) co_return std::unexpected(ok.error());
      auto entries = co_await with_statuses(std::move(*local), cb.content_status);
      answer.parts.emplace_back(RangeItem{fp->range, std::move(entries), false});
      continue;
    }
    auto subranges = split(fp->range, *local, k);
    if (!subranges) co_return std::unexpected(subranges.error());
    for (auto& sub : *subranges) {
      auto in_sub = list(sub);
      if (!in_sub) co_return std::unexpected(in_sub.error());
      auto sub_fp = store.get_fingerprint(sub);
      if (!sub_fp) co_return std::unexpected(sub_fp.error());
      if (in_sub->size() <= settings.whole_range_limit) {
        // A small sub-range sends what could be read.
        std::vector<SignedEntry> readable;
        for (auto& e : *in_sub)
          if (e) readable.push_back(std::move(*e));
        if (auto ok = fits(item_encoded_size(sub, readable)); !ok) co_return std::unexpected(ok.error());
        auto entries = co_await with_statuses(std::move(readable), cb.content_status);
        answer.parts.emplace_back(RangeItem{std::move(sub), std::move(entries), false});
      } else {
        RangeFingerprint part{std::move(sub), *sub_fp};
        if (auto ok = fits(encoded_size(MessagePart(part))); !ok) co_return std::unexpected(ok.error());
        answer.parts.emplace_back(std::move(part));
      }
    }
  }
  if (answer.parts.empty()) co_return std::nullopt;
  co_return answer;
}

}  // namespace pemu::docs::ranger
