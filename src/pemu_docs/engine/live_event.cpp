/*
 * Turns live events into bytes and back, converts the engine's own events to the subscriber-facing
 * kind, and names them for logs. An event is written as its variant index followed by its fields,
 * with no field names, so each decoder must read in exactly the order its encoder wrote. Larger
 * forms are built from smaller ones: a live event may hold a sync event, which holds a key, an
 * origin and two times. The first failed step ends the work and its error goes up to the caller.
 */
#include "pemu_docs/engine/live_event.hpp"

#include <limits>

namespace pemu::docs::engine {

namespace codec = base::codec;

namespace {

// Carries the error of one result type into a function returning another. Call it only once `r` is
// known to hold an error.
template <class T>
std::unexpected<codec::CodecError> fail(const codec::Result<T>& r) {
  return std::unexpected(r.error());
}

// The key is 32 raw bytes with no length in front. Bytes that are no valid key give InvalidValue,
// so callers never get an unusable key.
codec::Result<pemu_base::PublicKey> decode_key(codec::Reader& r) {
  auto b = r.array<32>();
  if (!b) return fail(b);
  auto k = pemu_base::PublicKey::from_bytes(*b);
  if (!k) return std::unexpected(codec::CodecError::InvalidValue);
  return *k;
}

void encode_key(codec::Writer& w, const pemu_base::PublicKey& k) { w.raw(k.as_bytes()); }

}  // namespace

// Converts by type, not by index, since the two variants order their alternatives differently:
// NeighborUp is 1 in Event but 4 in LiveEvent.
LiveEvent to_live_event(Event event) {
  return std::visit([](auto&& e) -> LiveEvent { return LiveEvent(std::move(e)); }, std::move(event));
}

std::string_view display(const Event& event) {
  // Indexed by Event's variant index, so the names must stay in the order of Event's alternatives,
  // where PendingContentReady comes last.
  static constexpr std::string_view kNames[] = {"ContentReady", "NeighborUp", "NeighborDown", "SyncFinished",
                                                "PendingContentReady"};
  return kNames[event.index()];
}

std::string debug(const LiveEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, live_event::InsertLocal>) return "InsertLocal";
        else if constexpr (std::is_same_v<E, live_event::InsertRemote>) return "InsertRemote";
        else if constexpr (std::is_same_v<E, live_event::ContentReady>) return "ContentReady";
        else if constexpr (std::is_same_v<E, live_event::PendingContentReady>) return "PendingContentReady";
        else if constexpr (std::is_same_v<E, live_event::NeighborUp>) return "NeighborUp";
        else if constexpr (std::is_same_v<E, live_event::NeighborDown>) return "NeighborDown";
        else return std::string("SyncFinished(") + (e.event.result ? "ok" : "failed") + ")";
      },
      event);
}

// An accepted sync is the single byte 1; a connecting one is 0 and then its reason, so the
// reason's numeric value is part of the format.
void encode(codec::Writer& w, const SyncOrigin& origin) {
  if (origin.is_accept()) {
    w.variant(1);
  } else {
    w.variant(0);
    w.variant(static_cast<uint8_t>(origin.reason()));
  }
}

codec::Result<SyncOrigin> decode_sync_origin(codec::Reader& r) {
  auto v = r.variant(2);
  if (!v) return fail(v);
  if (*v == 1) return SyncOrigin::accept();
  // The bound keeps the cast below within reasons 0 to 3; a new reason needs a higher bound here.
  auto reason = r.variant(4);
  if (!reason) return fail(reason);
  return SyncOrigin::connect(static_cast<SyncReason>(*reason));
}

codec::Result<void> encode_time(codec::Writer& w, WallClock::time_point t) {
  const auto since = t.time_since_epoch();
  // Both parts are written unsigned, so a negative count would come out as a huge number of
  // seconds.
  if (since.count() < 0) return std::unexpected(codec::CodecError::InvalidValue);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  w.varint(static_cast<uint64_t>(secs.count()));
  w.varint(static_cast<uint64_t>(nanos.count()));
  return {};
}

codec::Result<WallClock::time_point> decode_time(codec::Reader& r) {
  auto secs = r.varint();
  if (!secs) return fail(secs);
  auto nanos = r.varint32();
  if (!nanos) return fail(nanos);
  const uint64_t carry = *nanos / 1'000'000'000u;
  const uint64_t rest = *nanos % 1'000'000'000u;
  // Checked before adding, because an unsigned sum would wrap: the largest seconds value plus a
  // carry of 1 would become 0 and pass as a valid time.
  if (*secs > std::numeric_limits<uint64_t>::max() - carry) return std::unexpected(codec::CodecError::InvalidValue);
  const uint64_t total = *secs + carry;
  // The wall clock's tick count must hold total seconds plus the rest.
  using Dur = WallClock::duration;
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count();
  // The last whole second is refused too, which leaves room for the fraction added below without
  // overflowing the clock's duration.
  if (total >= static_cast<uint64_t>(kMaxSecs)) return std::unexpected(codec::CodecError::InvalidValue);
  const Dur d = std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<int64_t>(total))) +
                std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(static_cast<int64_t>(rest)));
  return WallClock::time_point(d);
}

codec::Result<void> encode(codec::Writer& w, const SyncEvent& event) {
  encode_key(w, event.peer);
  encode(w, event.origin);
  // A failure here leaves the peer and origin already written, so the caller must drop the output.
  if (auto t = encode_time(w, event.finished); !t) return t;
  if (auto t = encode_time(w, event.started); !t) return t;
  if (event.result) {
    w.variant(0);
    w.varint(event.result->entries_received);
    w.varint(event.result->entries_sent);
  } else {
    w.variant(1);
    w.str(event.result.error());
  }
  return {};
}

codec::Result<SyncEvent> decode_sync_event(codec::Reader& r) {
  auto peer = decode_key(r);
  if (!peer) return fail(peer);
  auto origin = decode_sync_origin(r);
  if (!origin) return fail(origin);
  auto finished = decode_time(r);
  if (!finished) return fail(finished);
  auto started = decode_time(r);
  if (!started) return fail(started);
  auto v = r.variant(2);
  if (!v) return fail(v);
  // The empty details are a placeholder until the result's tag has been handled below.
  SyncEvent ev{*peer, *origin, *finished, *started, SyncDetails{}};
  if (*v == 0) {
    auto rx = r.varint();
    if (!rx) return fail(rx);
    auto tx = r.varint();
    if (!tx) return fail(tx);
    ev.result = SyncDetails{*rx, *tx};
  } else {
    auto text = r.bytes();
    if (!text) return fail(text);
    ev.result = std::unexpected(std::string(text->begin(), text->end()));
  }
  return ev;
}

codec::Result<void> encode(codec::Writer& w, const LiveEvent& event) {
  // The index is the leading tag, so reordering LiveEvent's alternatives changes the format and
  // breaks the cases in decode_live_event.
  w.variant(event.index());
  return std::visit(
      [&w](const auto& e) -> codec::Result<void> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, live_event::InsertLocal>) {
          e.entry.encode(w);
        } else if constexpr (std::is_same_v<E, live_event::InsertRemote>) {
          encode_key(w, e.from);
          e.entry.encode(w);
          docs::encode(w, e.content_status);
        } else if constexpr (std::is_same_v<E, live_event::ContentReady>) {
          e.hash.encode(w);
        } else if constexpr (std::is_same_v<E, live_event::NeighborUp> ||
                             std::is_same_v<E, live_event::NeighborDown>) {
          encode_key(w, e.peer);
        } else if constexpr (std::is_same_v<E, live_event::SyncFinished>) {
          return encode(w, e.event);
        }
        // PendingContentReady has no fields and reaches this point with just its tag written.
        return {};
      },
      event);
}

// Reads one event and leaves any bytes after it in the reader; a caller expecting a single event
// must check that the reader is empty.
codec::Result<LiveEvent> decode_live_event(codec::Reader& r) {
  auto v = r.variant(std::variant_size_v<LiveEvent>);
  if (!v) return fail(v);
  switch (*v) {
    case 0: {
      auto e = Entry::decode(r);
      if (!e) return fail(e);
      return live_event::InsertLocal{std::move(*e)};
    }
    case 1: {
      auto from = decode_key(r);
      if (!from) return fail(from);
      auto e = Entry::decode(r);
      if (!e) return fail(e);
      auto status = decode_content_status(r);
      if (!status) return fail(status);
      return live_event::InsertRemote{*from, std::move(*e), *status};
    }
    case 2: {
      auto h = Hash::decode(r);
      if (!h) return fail(h);
      return live_event::ContentReady{*h};
    }
    case 3: return live_event::PendingContentReady{};
    case 4:
    case 5: {
      auto k = decode_key(r);
      if (!k) return fail(k);
      if (*v == 4) return live_event::NeighborUp{*k};
      return live_event::NeighborDown{*k};
    }
    // The tag was bounded by the variant's size, so this is 6, SyncFinished. An alternative added
    // to LiveEvent would also land here until it gets its own case.
    default: {
      auto s = decode_sync_event(r);
      if (!s) return fail(s);
      return live_event::SyncFinished{std::move(*s)};
    }
  }
}

}  // namespace pemu::docs::engine
