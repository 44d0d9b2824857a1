// The garbage collector's two phases as pull-driven streams over the store's commands.
#include "pemu_blobs/store/fs/gc.hpp"

#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;
namespace proto = api::proto;

namespace {

asio::awaitable<void> send_weak(async::WeakSender<Command> weak, Command command) {
  auto tx = weak.upgrade();
  if (!tx) co_return;  // the store has gone: dropping the command closes its reply channels
  auto sent = co_await tx.send(std::move(command));
  (void)sent;  // a refused command is dropped in the same way
}

GcEvent text(std::string t) { return GcEvent{GcEvent::DebugText{std::move(t)}}; }
GcEvent failure(api::Error e) { return GcEvent{GcEvent::Error{std::move(e)}}; }

api::Error no_reply(const async::RecvError& e) { return api::Error(api::from_channel(e)); }

// Sends `command` and waits for the one-shot answer on `rx`; a dropped reply is an error.
template <class T>
asio::awaitable<T> call(const GcClient& client, Command command, async::OneshotReceiver<T>& rx,
                        api::Error& error, bool& ok) {
  auto op = client(std::move(command));
  co_await std::move(op);
  auto reply = co_await rx.recv();
  ok = reply.has_value();
  if (!reply) {
    error = no_reply(reply.error());
    co_return T{};
  }
  co_return std::move(*reply);
}

template <class T>
asio::awaitable<cmd::ApiResult<T>> call_result(const GcClient& client, Command command,
                                               async::OneshotReceiver<cmd::ApiResult<T>>& rx) {
  api::Error error = api::Error::io(IoKind::Other, "no reply");
  bool ok = false;
  auto op = call(client, std::move(command), rx, error, ok);
  auto reply = co_await std::move(op);
  if (!ok) co_return std::unexpected(std::move(error));
  co_return reply;
}

// Reads the hash sequence `hash` whole and adds every hash it lists to `live`. Fails on an error item, on a
// leaf that is not a whole number of hashes, and on an export that ends without its end item: the hashes that
// were not read would otherwise count as garbage.
asio::awaitable<std::expected<void, api::Error>> mark_hash_seq(const GcClient& client, const Hash& hash,
                                                               LiveSet& live) {
  auto ch = async::channel<hashweave::EncodedItem>(kGcStreamCapacity);
  Command c{cmd::ExportWeave{{hash, hashweave::ChunkRanges::all()}, std::move(ch.first), {}}};
  auto op = client(std::move(c));
  co_await std::move(op);
  for (;;) {
    auto item = co_await ch.second.recv();
    if (!item) break;
    if (const auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) {
      const auto bytes = leaf->data.span();
      if (bytes.size() % Hash::kSize != 0)
        co_return std::unexpected(api::Error::io(IoKind::InvalidData, "invalid hash sequence"));
      for (size_t at = 0; at < bytes.size(); at += Hash::kSize)
        live.insert(Hash::from_bytes(bytes.subspan(at).first<Hash::kSize>()));
    } else if (const auto* err = std::get_if<hashweave::EncodeError>(&item->item)) {
      co_return std::unexpected(api::Error(api::from_hashweave(err->to_io_error())));
    } else if (std::holds_alternative<hashweave::EncodedItem::End>(item->item)) {
      co_return std::expected<void, api::Error>{};
    }
  }
  co_return std::unexpected(api::Error::io(IoKind::UnexpectedEof, "hash sequence export ended early"));
}

}  // namespace

GcClient gc_client(async::WeakSender<Command> tx) {
  return [tx = std::move(tx)](Command command) { return send_weak(tx, std::move(command)); };
}

struct GcStream::State {
  virtual ~State() = default;
  virtual asio::awaitable<std::optional<GcEvent>> next() = 0;
};

GcStream::GcStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
GcStream::GcStream(GcStream&&) noexcept = default;
GcStream& GcStream::operator=(GcStream&&) noexcept = default;
GcStream::~GcStream() = default;

asio::awaitable<std::optional<GcEvent>> GcStream::next() { return s_->next(); }

namespace {

class MarkState final : public GcStream::State {
 public:
  MarkState(GcClient client, LiveSet& live) : client_(std::move(client)), live_(live) {}

  asio::awaitable<std::optional<GcEvent>> next() override {
    for (;;) {
      switch (stage_) {
        case Stage::Start:
          stage_ = Stage::ListTags;
          co_return text("traversing tags");
        case Stage::ListTags: {
          auto ends = async::oneshot<std::vector<cmd::ApiResult<proto::TagInfo>>>();
          Command c{cmd::ListTags{{.hash_seq = true, .raw = true}, std::move(ends.first), {}}};
          api::Error error = api::Error::io(IoKind::Other, "no reply");
          bool ok = false;
          auto op = call(client_, std::move(c), ends.second, error, ok);
          tags_ = co_await std::move(op);
          if (!ok) co_return end(std::move(error));
          stage_ = Stage::Tags;
          break;
        }
        case Stage::Tags: {
          if (next_tag_ == tags_.size()) {
            stage_ = Stage::TempStart;
            break;
          }
          auto& item = tags_[next_tag_++];
          if (!item) co_return end(item.error());
          roots_.insert(item->value);
          co_return text(fmt::format("adding root {} {}", item->name.debug(), item->value.debug()));
        }
        case Stage::TempStart:
          stage_ = Stage::ListTemps;
          co_return text("traversing temp roots");
        case Stage::ListTemps: {
          auto ends = async::oneshot<cmd::ApiResult<std::vector<HashAndFormat>>>();
          Command c{cmd::ListTempTags{{}, std::move(ends.first), {}}};
          auto op = call_result(client_, std::move(c), ends.second);
          auto temps = co_await std::move(op);
          if (!temps) co_return end(temps.error());
          temps_ = std::move(*temps);
          stage_ = Stage::Temps;
          break;
        }
        case Stage::Temps: {
          if (next_temp_ == temps_.size()) {
            stage_ = Stage::Roots;
            break;
          }
          const auto& value = temps_[next_temp_++];
          roots_.insert(value);
          co_return text(fmt::format("adding temp root {}", value.debug()));
        }
        case Stage::Roots: {
          // Every HashSeq root is read, also one whose hash is live already: its list is live all the same.
          // Each sequence is read once, however many roots name it.
          std::set<Hash> read;
          for (const auto& root : roots_) {
            live_.insert(root.hash);
            if (root.format != BlobFormat::HashSeq || !read.insert(root.hash).second) continue;
            auto op = mark_hash_seq(client_, root.hash, live_);
            auto marked = co_await std::move(op);
            if (!marked) co_return end(marked.error());
          }
          stage_ = Stage::Ended;
          co_return text(fmt::format("gc mark done. found {} live blobs", live_.size()));
        }
        case Stage::Ended:
          co_return std::nullopt;
      }
    }
  }

 private:
  enum class Stage { Start, ListTags, Tags, TempStart, ListTemps, Temps, Roots, Ended };

  GcEvent end(api::Error e) {
    stage_ = Stage::Ended;
    return failure(std::move(e));
  }

  GcClient client_;
  LiveSet& live_;
  Stage stage_ = Stage::Start;
  std::vector<cmd::ApiResult<proto::TagInfo>> tags_;
  size_t next_tag_ = 0;
  std::vector<HashAndFormat> temps_;
  size_t next_temp_ = 0;
  std::set<HashAndFormat> roots_;
};

class SweepState final : public GcStream::State {
 public:
  SweepState(GcClient client, const LiveSet& live) : client_(std::move(client)), live_(live) {}

  asio::awaitable<std::optional<GcEvent>> next() override {
    if (ended_) co_return std::nullopt;
    ended_ = true;
    auto ch = async::channel<cmd::ApiResult<Hash>>(kGcStreamCapacity);
    Command list{cmd::List{{}, std::move(ch.first), {}}};
    auto send_list = client_(std::move(list));
    co_await std::move(send_list);
    std::vector<Hash> batch;
    uint64_t count = 0;
    for (;;) {
      auto item = co_await ch.second.recv();
      if (!item) break;
      if (!*item) co_return failure(item->error());
      if (!live_.contains(**item)) {
        batch.push_back(**item);
        ++count;
      }
      if (batch.size() >= kGcDeleteBatch) {
        auto op = delete_batch(std::move(batch));
        auto deleted = co_await std::move(op);
        if (!deleted) co_return failure(deleted.error());
        batch.clear();
      }
    }
    if (!batch.empty()) {
      auto op = delete_batch(std::move(batch));
      auto deleted = co_await std::move(op);
      if (!deleted) co_return failure(deleted.error());
    }
    auto ends = async::oneshot<cmd::ApiResult<void>>();
    Command sync{cmd::SyncDb{{}, std::move(ends.first), {}}};
    auto op = call_result(client_, std::move(sync), ends.second);
    auto synced = co_await std::move(op);
    if (!synced) co_return failure(synced.error());
    co_return text(fmt::format("deleted {} blobs", count));
  }

 private:
  asio::awaitable<cmd::ApiResult<void>> delete_batch(std::vector<Hash> hashes) {
    auto ends = async::oneshot<cmd::ApiResult<void>>();
    Command c{cmd::BlobDelete{{std::move(hashes), false}, std::move(ends.first), {}}};
    auto op = call_result(client_, std::move(c), ends.second);
    co_return co_await std::move(op);
  }

  GcClient client_;
  const LiveSet& live_;
  bool ended_ = false;
};

}  // namespace

GcStream gc_mark(GcClient client, LiveSet& live) {
  return GcStream(std::make_unique<MarkState>(std::move(client), live));
}

GcStream gc_sweep(GcClient client, const LiveSet& live) {
  return GcStream(std::make_unique<SweepState>(std::move(client), live));
}

}  // namespace pemu::blobs::store::fs
