// One garbage-collection run (clear protection, mark, sweep) with its log lines, and the loop that repeats runs.
#include <fmt/format.h>

#include "base/async/oneshot.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_blobs/store/fs/gc.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;

namespace {

// The logger is looked up on the first call and kept; initialising a function-local static is
// thread-safe.
const auto& gc_log() {
  static const auto l = base::log::logger("pemu_blobs::store::gc");
  return l;
}

std::string debug_optional(const std::optional<api::Error>& e) {
  return e ? "Some(" + e->to_string() + ")" : "None";
}

// Logs the events of one phase until it ends; an Error event ends the run with its error.
asio::awaitable<std::expected<void, api::Error>> drain(GcStream stream, std::string_view phase) {
  for (;;) {
    auto event = co_await stream.next();
    // The end of the stream without an earlier Error event is what counts as success; warnings are
    // logged and change nothing.
    if (!event) co_return std::expected<void, api::Error>{};
    if (const auto* t = std::get_if<GcEvent::DebugText>(&event->event)) {
      gc_log()->debug("{}", t->text);
    } else if (const auto* w = std::get_if<GcEvent::Warning>(&event->event)) {
      gc_log()->warn("{}: {}", w->text, debug_optional(w->error));
    } else {
      const auto& e = std::get<GcEvent::Error>(event->event).error;
      gc_log()->error("error during gc {}: {}", phase, e.to_string());
      co_return std::unexpected(e);
    }
  }
}

asio::awaitable<std::expected<void, api::Error>> clear_protected(const GcClient& client) {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::ClearProtected{{}, std::move(ends.first), {}}};
  auto op = client(std::move(c));
  co_await std::move(op);
  // If the store is gone, the command is dropped along with its reply sender, so this receive
  // fails instead of waiting forever.
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(api::Error(api::from_channel(reply.error())));
  co_return std::move(*reply);
}

}  // namespace

// Picks the largest unit that fits at least once and adds the rest as a decimal fraction; negative
// durations count as zero.
std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    // The nanosecond unit is never skipped, so zero gives "0ns".
    if (ns < u.size && u.size != 1) continue;
    const uint64_t whole = ns / u.size;
    // The fraction is padded to the unit's width before its zeros are trimmed: 1,050,000,000 ns
    // leaves 50,000,000, padded to "050000000" and cut to "05", giving "1.05s". Without the
    // padding it would read "1.5s".
    uint64_t frac = ns % u.size;
    if (frac == 0) return fmt::format("{}{}", whole, u.name);
    // The fraction's digits without trailing zeros.
    std::string digits = fmt::format("{:0{}}", frac, u.size == 1'000'000'000 ? 9 : u.size == 1'000'000 ? 6 : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, u.name);
  }
  return "0ns";
}

// `live` may already hold hashes from the caller, and the mark adds to them. Protection is cleared
// before the mark, so blobs written while the run is under way are protected again and survive a
// sweep whose live set doesn't know them.
asio::awaitable<std::expected<void, api::Error>> gc_run_once(GcClient client, LiveSet& live) {
  gc_log()->debug("gc: start externally_protected={}", live.size());
  auto cleared_op = clear_protected(client);
  auto cleared = co_await std::move(cleared_op);
  if (!cleared) co_return std::unexpected(cleared.error());
  auto marked_op = drain(gc_mark(client, live), "mark");
  auto marked = co_await std::move(marked_op);
  // Returning here keeps the sweep from deleting live blobs on the strength of an incomplete live
  // set.
  if (!marked) co_return marked;
  gc_log()->debug("gc: sweep total_protected={}", live.size());
  auto swept_op = drain(gc_sweep(client, live), "sweep");
  auto swept = co_await std::move(swept_op);
  if (!swept) co_return swept;
  gc_log()->debug("gc: done");
  co_return std::expected<void, api::Error>{};
}

asio::awaitable<void> run_gc(GcClient client, GcConfig config, async::Clock& clock, async::CancellationToken stop) {
  gc_log()->debug("gc enabled with interval {}", debug_duration(config.interval));
  LiveSet live;
  for (;;) {
    // Emptied for each run; otherwise a blob would stay live after its last tag had gone.
    live.clear();
    // Waits for cancellation, but no longer than one interval: a value means `stop` was cancelled,
    // a timeout means that a run is due.
    auto pause = async::timeout(clock, config.interval, stop.cancelled());
    auto paused = co_await std::move(pause);
    if (paused.has_value() || stop.is_cancelled()) co_return;  // the store is closing
    if (config.add_protected) {
      auto verdict_op = (*config.add_protected)(live);
      const ProtectResult verdict = co_await std::move(verdict_op);
      if (verdict == ProtectResult::Abort) {
        gc_log()->info("abort gc run: protect callback indicated abort");
        // Back to the pause, so the callback is asked again only after a full interval.
        continue;
      }
    }
    auto run_op = gc_run_once(client, live);
    auto run = co_await std::move(run_op);
    if (!run) {
      // A run cut short by the store's own shutdown is no fault of the collection.
      if (stop.is_cancelled()) co_return;
      gc_log()->error("error during gc run: {}", run.error().to_string());
      co_return;
    }
  }
}

}  // namespace pemu::blobs::store::fs
