// Local imports: the small-data path of bytes, the peek and spool of byte streams, files by path, and the
// hand-over of the entry to the main actor.
#include "pemu_blobs/store/fs/import_tasks.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/crypto/blake3.hpp"
#include "hashweave/outboard.hpp"
#include "pemu_blobs/store/fs/copy.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/outboard_compute.hpp"

namespace pemu::blobs::store::fs {

namespace {

namespace async = base::async;
namespace proto = api::proto;
using proto::AddProgressItem;

constexpr size_t kSpillWrite = size_t{1} << 20;
// Chunks of at least this size are hashed on the blocking pool while they are written.
constexpr size_t kHashBesideBytes = size_t{256} << 10;
// Written data is handed to the disk in runs of this size while the import goes on, so that the sync before
// the entry is committed waits only for the last run.
constexpr uint64_t kWritebackRun = uint64_t{8} << 20;

// Writes `bytes` at `offset` in 1 MiB writes and hands each whole write-back run that the written data
// completes to the disk; `handed` is the offset before which runs were handed.
std::expected<void, IoError> write_out(File& file, uint64_t offset, std::span<const uint8_t> bytes, uint64_t& handed) {
  for (size_t at = 0; at < bytes.size(); at += kSpillWrite) {
    const auto piece = bytes.subspan(at, std::min(kSpillWrite, bytes.size() - at));
    if (auto w = file.write_all_at(offset + at, piece); !w) return w;
    for (const uint64_t end = offset + at + piece.size(); end - handed >= kWritebackRun; handed += kWritebackRun)
      file.start_writeback(handed, kWritebackRun);
  }
  return {};
}

IoError import_broken_pipe() { return IoError(IoKind::BrokenPipe, "progress receiver dropped"); }
IoError shutting_down() { return IoError(IoKind::Other, "store is shutting down"); }

// A progress item sent with a wait.
asio::awaitable<std::expected<void, IoError>> send_wait(ProgressTx& tx, AddProgressItem item) {
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return std::unexpected(import_broken_pipe());
  co_return std::expected<void, IoError>{};
}

// A progress item offered without waiting: dropped when the channel is full.
std::expected<void, IoError> offer(ProgressTx& tx, AddProgressItem item) {
  auto sent = tx.try_send(std::move(item));
  if (!sent && sent.error().closed()) return std::unexpected(import_broken_pipe());
  return {};
}

// Size, then CopyDone, both with a wait.
asio::awaitable<std::expected<void, IoError>> report_size(ProgressTx& tx, uint64_t size) {
  AddProgressItem size_item{AddProgressItem::Size{size}};
  auto sized = co_await send_wait(tx, std::move(size_item));
  if (!sized) co_return sized;
  AddProgressItem done_item{AddProgressItem::CopyFinished{}};
  co_return co_await send_wait(tx, std::move(done_item));
}

// The caller's chunks in order; ends at Done. A channel closed before Done, or the store closing, is an error
// that ends the stream.
class UpdateStream {
 public:
  UpdateStream(async::Receiver<proto::ImportByteStreamUpdate>& rx, const async::CancellationToken& closing)
      : rx_(rx), closing_(closing) {}

  asio::awaitable<std::optional<std::expected<hashweave::Bytes, IoError>>> next() {
    using Item = std::optional<std::expected<hashweave::Bytes, IoError>>;
    if (ended_) co_return Item{};
    auto next_update = async::recv(rx_);
    auto closed = async::cancelled(closing_);
    auto ev = co_await async::select(std::move(next_update), std::move(closed));
    if (ev.index() == 1) {
      ended_ = true;
      co_return Item(std::unexpected(shutting_down()));
    }
    auto& update = std::get<0>(ev);
    if (!update) {
      ended_ = true;
      co_return Item(std::unexpected(IoError(IoKind::UnexpectedEof)));
    }
    if (auto* bytes = std::get_if<proto::ImportByteStreamUpdate::Bytes>(&update->item)) co_return Item(std::move(bytes->data));
    ended_ = true;
    co_return Item{};
  }

 private:
  async::Receiver<proto::ImportByteStreamUpdate>& rx_;
  const async::CancellationToken& closing_;
  bool ended_ = false;
};

// `job` on the blocking pool, as a task that can be started before its result is awaited.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, async::BlockingError>> blocking_task(F job) {
  auto op = async::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

// Gathers chunks in memory up to the inline data limit; the chunk that takes the total past it spills the
// gathered bytes and itself into a temp file, which takes every later chunk. What goes to the file is hashed
// by whole chunk groups as it is written, so that the outboard needs no read back of it.
class Spool {
 public:
  explicit Spool(const ImportContext& ctx) : ctx_(ctx) {}

  asio::awaitable<std::expected<void, IoError>> add(const hashweave::Bytes& chunk, ProgressTx& tx) {
    if (file_) {
      auto written = co_await write_and_hash(chunk);
      if (!written) co_return written;
      total_ += chunk.size();
      sync_ahead();
      AddProgressItem item{AddProgressItem::Copied{total_}};
      co_return co_await send_wait(tx, std::move(item));
    }
    total_ += chunk.size();
    if (total_ > ctx_.options->inline_data_limit) {
      auto spilled = spill(chunk);
      if (spilled) sync_ahead();
      co_return spilled;
    }
    buffer_.insert(buffer_.end(), chunk.span().begin(), chunk.span().end());
    co_return offer(tx, AddProgressItem{AddProgressItem::Copied{total_}});
  }

  // Waits for the sync ahead still running, if any, so that none outlives a stream that was spooled whole.
  // (A failed import does not wait: the job holds the file it syncs.)
  asio::awaitable<void> end_syncs_ahead() {
    if (!sync_job_) co_return;
    auto join_op = sync_job_.join();
    (void)co_await std::move(join_op);  // a hint: its outcome changes nothing
  }

  // The chaining values of the whole chunk groups written to the file (none while the data is in memory).
  std::vector<hashweave::Hash> take_group_values() { return std::move(groups_).take(); }

  ImportSource finish() {
    if (file_) {
      file_->size = total_;
      return std::move(*file_);
    }
    return MemorySource{hashweave::Bytes::from_vector(std::move(buffer_))};
  }

 private:
  // Writes the chunk at the end of the file. A large chunk's groups are hashed on the blocking pool meanwhile;
  // the job owns the hasher and its own reference to the bytes until it is joined, so a wait that is given up
  // leaves it nothing borrowed. One job at a time keeps the groups in order.
  asio::awaitable<std::expected<void, IoError>> write_and_hash(const hashweave::Bytes& chunk) {
    const auto rt = async::RuntimeHandle::current();
    if (!rt || chunk.size() < kHashBesideBytes) {
      if (auto w = write_out(*file_->file, total_, chunk.span(), handed_); !w) co_return w;
      groups_.add(chunk.span());
      co_return std::expected<void, IoError>{};
    }
    auto job = [hasher = std::move(groups_), bytes = chunk]() mutable {
      hasher.add(bytes.span());
      return std::move(hasher);
    };
    auto hashing = rt->spawn(blocking_task(std::move(job)));
    const auto w = write_out(*file_->file, total_, chunk.span(), handed_);
    auto join_op = hashing.join();
    auto joined = co_await std::move(join_op);
    if (!w) co_return w;
    if (!joined) co_return std::unexpected(IoError(IoKind::Other, "hashing: " + joined.error().to_string()));
    if (!*joined) co_return std::unexpected(IoError(IoKind::Other, "hashing: " + joined->error().to_string()));
    groups_ = std::move(**joined);
    co_return std::expected<void, IoError>{};
  }

  // Once kSyncAheadRun more bytes were written since the last sync ahead began, and that one has ended, starts
  // the next on the blocking pool. The job holds the file itself: neither a failed import nor a given-up wait
  // closes it under the job. Nothing waits for its outcome; the sync before the commit covers everything.
  void sync_ahead() {
    if (!shared_ || total_ - synced_ahead_ < kSyncAheadRun) return;
    if (sync_job_ && !sync_job_.is_finished()) return;
    const auto rt = async::RuntimeHandle::current();
    if (!rt) return;
    synced_ahead_ = total_;
    auto job = [file = shared_] { file->sync_data_ahead(); };
    sync_job_ = rt->spawn(blocking_task(std::move(job)));
  }

  std::expected<void, IoError> spill(const hashweave::Bytes& chunk) {
    TempFileSource t{TempPath(ctx_.fs, ctx_.options->path.temp_file_name()), nullptr, 0};
    log()->trace("writing to temp file: \"{}\"", t.temp.path().string());
    auto file = ctx_.fs->open(t.temp.path(), OpenMode::ReadWriteCreate);
    if (!file) return std::unexpected(file.error());
    shared_ = std::shared_ptr<File>(std::move(*file));
    t.file = std::make_unique<SharedFile>(shared_);
    if (auto w = t.file->write_all_at(0, buffer_); !w) return w;
    // A large chunk goes out in 1 MiB writes, and each whole run to the disk as soon as it is written.
    if (auto w = write_out(*t.file, buffer_.size(), chunk.span(), handed_); !w) return w;
    groups_.add(buffer_);
    groups_.add(chunk.span());
    buffer_ = {};
    file_ = std::move(t);
    return {};
  }

  const ImportContext& ctx_;
  uint64_t total_ = 0;
  uint64_t handed_ = 0;  // bytes before this offset were handed to start_writeback
  std::vector<uint8_t> buffer_;
  std::optional<TempFileSource> file_;
  GroupHasher groups_;
  std::shared_ptr<File> shared_;  // the temp file itself, once spilled: file_ holds it through a SharedFile
  uint64_t synced_ahead_ = 0;     // total_ when the last sync ahead began
  async::JoinHandle<std::expected<void, async::BlockingError>> sync_job_;
};

// Keeps the outboard's progress to be offered later, in order.
class HeldProgress final : public Sink<hashweave::ChunkNum> {
 public:
  asio::awaitable<std::expected<void, IoError>> send(hashweave::ChunkNum chunk) override {
    chunks_.push_back(chunk);
    co_return std::expected<void, IoError>{};
  }
  std::optional<std::expected<void, IoError>> send_now(const hashweave::ChunkNum& chunk) override {
    chunks_.push_back(chunk);
    return std::expected<void, IoError>{};
  }
  std::expected<void, IoError> replay(ProgressTx& tx) {
    OutboardProgress progress(tx);
    for (const hashweave::ChunkNum chunk : chunks_)
      if (auto r = progress.offer(chunk); !r) return r;
    return {};
  }

 private:
  std::vector<hashweave::ChunkNum> chunks_;
};

// Sends the entry to the main actor, or the error to the caller. An entry the store no longer takes fails the
// import, and its temp files go with it.
asio::awaitable<void> hand_over(const ImportContext& ctx, std::expected<ImportEntry, IoError> result, ProgressTx tx,
                                meta::Span span) {
  if (!result) {
    log()->trace("import failed: {}", result.error().to_string());
    AddProgressItem item{AddProgressItem::Failed{std::move(result.error())}};
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  FsInternalCommand command{FinishImport{std::move(*result), std::move(tx), std::move(span)}};
  auto internal = ctx.internal;
  auto sent = co_await internal.send(std::move(command));
  if (!sent) {
    auto& undelivered = std::get<FinishImport>(sent.error().value);
    AddProgressItem item{AddProgressItem::Failed{shutting_down()}};
    (void)co_await undelivered.tx.send(std::move(item));
  }
}

IoError metadata_error(const std::error_code& ec, const std::filesystem::path& path) {
  return io_error_from_errno(ec.value(), "metadata " + path.string());
}

}  // namespace

asio::awaitable<std::expected<ImportEntry, IoError>> import_bytes_impl(const ImportContext& ctx,
                                                                       const proto::ImportBytesRequest& request,
                                                                       ProgressTx& tx) {
  const hashweave::Bytes& data = request.data;
  const Options& options = *ctx.options;
  if (options.is_inlined_all(data.size())) {
    // The small-data path: hashed in place, never on disk, no outboard progress.
    if (auto r = co_await report_size(tx, data.size()); !r) co_return std::unexpected(r.error());
    Hash hash;
    hashweave::Bytes outboard;
    if (raw_outboard_size(data.size()) != 0) {
      auto ob = hashweave::PreOrderMemOutboard::create(data.span(), hashweave::BlockSize::standard());
      hash = Hash::from_bytes(ob.root);
      outboard = hashweave::Bytes::from_vector(std::move(ob.data));
    } else {
      hash = Hash::from_bytes(base::crypto::blake3::hash(data.span()));
    }
    co_return ImportEntry{hash, request.format, request.scope, MemorySource{data}, std::move(outboard)};
  }
  // Past the inline limit: the bytes go to a temp file on the blocking pool while the outboard is computed
  // here from the caller's memory. Progress keeps its order: the size and the end of the copy once the file is
  // written, then the outboard's items, which were held meanwhile.
  TempFileSource temp{TempPath(ctx.fs, options.path.temp_file_name()), nullptr, data.size()};
  log()->trace("writing to temp file: \"{}\"", temp.temp.path().string());
  auto file = ctx.fs->open(temp.temp.path(), OpenMode::ReadWriteCreate);
  if (!file) co_return std::unexpected(file.error());
  temp.file = std::move(*file);
  // The job owns the file and a reference to the bytes: an abandoned wait leaves it nothing borrowed.
  auto write_job = [temp = std::move(temp), data]() mutable -> std::expected<TempFileSource, IoError> {
    uint64_t handed = 0;
    if (auto w = write_out(*temp.file, 0, data.span(), handed); !w) return std::unexpected(w.error());
    return std::move(temp);
  };
  using Written = std::expected<TempFileSource, IoError>;
  async::JoinHandle<std::expected<Written, async::BlockingError>> writer;
  std::optional<Written> written;
  if (auto rt = async::RuntimeHandle::current()) writer = rt->spawn(blocking_task(std::move(write_job)));
  else written = write_job();  // off the run times: no pool to write on
  HeldProgress held;
  auto hash_op = compute_outboard(MemorySource{data}, request.format, request.scope, options, ctx.fs, held, &data);
  auto hashed = co_await std::move(hash_op);
  if (writer) {
    auto join_op = writer.join();
    auto joined = co_await std::move(join_op);
    if (!joined) co_return std::unexpected(IoError(IoKind::Other, "temp file write: " + joined.error().to_string()));
    if (!*joined) co_return std::unexpected(IoError(IoKind::Other, "temp file write: " + joined->error().to_string()));
    written = std::move(**joined);
  }
  if (!*written) co_return std::unexpected(written->error());
  if (!hashed) co_return std::unexpected(hashed.error());
  if (auto r = co_await report_size(tx, data.size()); !r) co_return std::unexpected(r.error());
  if (auto r = held.replay(tx); !r) co_return std::unexpected(r.error());
  hashed->source = std::move(**written);
  co_return std::move(*hashed);
}

asio::awaitable<std::expected<ImportEntry, IoError>> import_byte_stream_impl(
    const ImportContext& ctx, const proto::ImportByteStreamRequest& request,
    async::Receiver<proto::ImportByteStreamUpdate>& rx, ProgressTx& tx) {
  UpdateStream stream(rx, ctx.closing);
  ImportSource source = MemorySource{};
  std::vector<hashweave::Hash> known_groups;  // of the data spooled to a file
  // The peek: an empty stream, or one chunk within the limit, is taken as it is.
  auto first = co_await stream.next();
  if (first) {
    if (!*first) co_return std::unexpected(std::move(first->error()));
    auto second = co_await stream.next();
    if (!second && (*first)->size() <= ctx.options->inline_data_limit) {
      source = MemorySource{std::move(**first)};
    } else {
      if (second && !*second) co_return std::unexpected(std::move(second->error()));
      Spool spool(ctx);
      if (auto r = co_await spool.add(**first, tx); !r) co_return std::unexpected(r.error());
      if (second) {
        if (auto r = co_await spool.add(**second, tx); !r) co_return std::unexpected(r.error());
        for (;;) {
          auto next = co_await stream.next();
          if (!next) break;
          if (!*next) co_return std::unexpected(std::move(next->error()));
          if (auto r = co_await spool.add(**next, tx); !r) co_return std::unexpected(r.error());
        }
      }
      auto ended_op = spool.end_syncs_ahead();
      co_await std::move(ended_op);
      known_groups = spool.take_group_values();
      source = spool.finish();
    }
  }
  if (auto r = co_await report_size(tx, source_size(source)); !r) co_return std::unexpected(r.error());
  co_return co_await compute_outboard(std::move(source), request.format, request.scope, *ctx.options, ctx.fs, tx,
                                      nullptr, known_groups);
}

asio::awaitable<std::expected<ImportEntry, IoError>> import_path_impl(const ImportContext& ctx,
                                                                      const proto::ImportPathRequest& request,
                                                                      ProgressTx& tx) {
  const auto& path = request.path;
  if (!path.is_absolute()) co_return std::unexpected(IoError(IoKind::InvalidInput, "path must be absolute"));
  std::error_code ec;
  const auto followed = std::filesystem::status(path, ec);
  const auto own = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::is_regular_file(followed) && !std::filesystem::is_symlink(own))
    co_return std::unexpected(IoError(IoKind::InvalidInput, "path is not a file or symlink"));
  ec.clear();
  const auto st = std::filesystem::status(path, ec);
  if (ec) co_return std::unexpected(metadata_error(ec, path));
  const uint64_t size = std::filesystem::is_regular_file(st) ? std::filesystem::file_size(path, ec) : 0;
  if (ec) co_return std::unexpected(metadata_error(ec, path));
  if (!std::filesystem::is_regular_file(st))
    co_return std::unexpected(IoError(IoKind::IsADirectory, "not a regular file: " + path.string()));
  AddProgressItem size_item{AddProgressItem::Size{size}};
  auto sized = co_await send_wait(tx, std::move(size_item));
  if (!sized) co_return std::unexpected(sized.error());

  const Options& options = *ctx.options;
  ImportSource source;
  if (size <= options.inline_data_limit) {
    auto file = ctx.fs->open(path, OpenMode::Read);
    if (!file) co_return std::unexpected(file.error());
    auto bytes = read_to_end(**file, size);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (bytes->size() != size) co_return std::unexpected(IoError(IoKind::UnexpectedEof));
    AddProgressItem done_item{AddProgressItem::CopyFinished{}};
    auto done = co_await send_wait(tx, std::move(done_item));
    if (!done) co_return std::unexpected(done.error());
    source = MemorySource{hashweave::Bytes::from_vector(std::move(*bytes))};
  } else if (request.mode == proto::ExportMode::TryReference) {
    auto file = ctx.fs->open(path, OpenMode::Read);
    if (!file) co_return std::unexpected(file.error());
    source = ExternalSource{path, std::move(*file), size};
  } else {
    TempFileSource t{TempPath(ctx.fs, options.path.temp_file_name()), nullptr, size};
    const CopyProgressFn progress = [&tx](uint64_t offset) {
      return offer(tx, AddProgressItem{AddProgressItem::Copied{offset}});
    };
    auto copied = co_await reflink_or_copy_with_progress(*ctx.fs, path, t.temp.path(), size, progress);
    if (!copied) co_return std::unexpected(copied.error());
    log()->trace("imported {} to {}, {}", path.string(), t.temp.path().string(), debug(*copied));
    auto file = ctx.fs->open(t.temp.path(), OpenMode::Read);
    if (!file) co_return std::unexpected(file.error());
    t.file = std::move(*file);
    // A clone takes the file as it is now: it must still have the size that was reported.
    auto len = t.file->len();
    if (!len) co_return std::unexpected(len.error());
    if (*len != size) co_return std::unexpected(IoError(IoKind::InvalidData, "file changed while it was imported"));
    AddProgressItem done_item{AddProgressItem::CopyFinished{}};
    auto done = co_await send_wait(tx, std::move(done_item));
    if (!done) co_return std::unexpected(done.error());
    source = std::move(t);
  }
  co_return co_await compute_outboard(std::move(source), request.format, request.scope, options, ctx.fs, tx);
}

asio::awaitable<void> import_bytes(ImportContext ctx, cmd::ImportBytes command) {
  auto span = meta::Span::make("import_bytes", fmt::format("data={}", command.request.data.size()), command.span);
  auto result = co_await import_bytes_impl(ctx, command.request, command.tx);
  command.request.data = {};
  co_await hand_over(ctx, std::move(result), std::move(command.tx), std::move(span));
}

asio::awaitable<void> import_byte_stream(ImportContext ctx, cmd::ImportByteStream command) {
  auto span = meta::Span::make("import_byte_stream", {}, command.span);
  auto result = co_await import_byte_stream_impl(ctx, command.request, command.rx, command.tx);
  command.rx.reset();
  co_await hand_over(ctx, std::move(result), std::move(command.tx), std::move(span));
}

asio::awaitable<void> import_path(ImportContext ctx, cmd::ImportPath command) {
  auto span = meta::Span::make("import_path", "path=" + command.request.path.string(), command.span);
  auto result = co_await import_path_impl(ctx, command.request, command.tx);
  co_await hand_over(ctx, std::move(result), std::move(command.tx), std::move(span));
}

}  // namespace pemu::blobs::store::fs
