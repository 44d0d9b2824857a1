// The metadata actor test harness.
#include "pemu_blobs/testing/meta_harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vorn/storage_backend.hpp"

namespace pemu::blobs::testing {

using namespace store::fs;

// Sets up what a metadata actor needs and takes it down again. The constructor makes the
// directories, the runtime, the command channel and the delete and protect handles; open() hands
// the receiver to a new actor, start() moves that actor into a task, and join() waits for the
// task. Commands may be queued before start(), up to the channel's capacity.
MetaHarness::MetaHarness(size_t capacity, BatchOptions batch, meta::ActorEnv env) : batch_(batch), env_(std::move(env)) {
  char tmpl[] = "/tmp/blobs-meta-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  paths_ = Options::make(root_).path;
  std::filesystem::create_directories(paths_.data_dir);
  std::filesystem::create_directories(paths_.temp_dir);
  auto rt = base::async::Runtime::multi_thread({.name = "meta-test", .worker_threads = 2, .blocking_threads = 2});
  EXPECT_TRUE(rt.has_value());
  rt_ = std::move(*rt);
  auto [db, rx] = meta::command_channel(capacity);
  db_.emplace(std::move(db));
  rx_.emplace(std::move(rx));
  auto [del, prot] = DeleteSet::pair(paths_);
  delete_.emplace(std::move(del));
  protect_.emplace(std::move(prot));
}

MetaHarness::~MetaHarness() {
  // The handle goes first: the actor ends when the last one is dropped, and join() would otherwise
  // wait for a task that still has a sender. The files are removed last, after the actor and
  // runtime are gone.
  db_.reset();
  if (task_) join();
  actor_.reset();
  rt_.reset();
  std::filesystem::remove_all(root_);
}

std::expected<void, meta::ActorError> MetaHarness::open() { return open(nullptr); }

std::expected<void, meta::ActorError> MetaHarness::open(std::unique_ptr<vorn::StorageBackend> backend) {
  auto a = backend ? meta::Actor::create_on(std::move(backend), std::move(*rx_), *delete_, batch_, env_)
                   : meta::Actor::create(db_path(), std::move(*rx_), *delete_, batch_, env_);
  if (!a) return std::unexpected(a.error());
  actor_ = std::move(*a);
  return {};
}

void MetaHarness::start() { task_.emplace(rt_->spawn(meta::Actor::run(std::move(actor_)))); }

void MetaHarness::join() {
  if (!task_) return;
  (void)rt_->block_on(task_->join());
  task_.reset();
}

void MetaHarness::queue(meta::Command cmd) {
  auto sent = db_->sender().try_send(std::move(cmd));
  // ASSERT_TRUE returns from this function only, so the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(sent.has_value()) << "the command channel is full or closed";
}

}  // namespace pemu::blobs::testing
