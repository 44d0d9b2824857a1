// Builders of metadata commands for tests: each gives the command and the receiving end of its reply.
#pragma once

#include <utility>

#include "base/async/oneshot.hpp"
#include "pemu_blobs/store/fs/meta/proto.hpp"

namespace pemu::blobs::testing {

namespace meta = store::fs::meta;

// Builds metadata commands for an actor's queue and keeps the other end of each reply channel for
// the test. The builders below go through with_reply, which makes a oneshot channel, moves the
// sender into the command and returns the command paired with its receiver. Three wrappers sort
// the commands: ReadOnlyCommand, ReadWriteCommand and TopLevelCommand. A test queues the first
// half of the pair and then waits on the second, so the receiver has to be kept for as long as the
// answer matters.
template <class T>
using Answer = base::async::OneshotReceiver<T>;

// Puts n into the first four bytes with the highest byte first, so the byte arrays compare in the
// same order as the numbers: 258 gives 0, 0, 1, 2 and sorts after 255, which gives 0, 0, 0, 255.
// Different n give different arrays.
inline Hash hash_of(uint32_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n >> 24);
  b[1] = static_cast<uint8_t>(n >> 16);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  // A fixed last byte keeps hash_of(0) from being all zeros.
  b[31] = 0xA5;
  return Hash(b);
}

// T must be named by the caller, as it cannot be deduced from `make`. `make` is called exactly
// once, which is why the builders' lambdas may move their arguments out through reference
// captures.
template <class T, class Make>
std::pair<meta::Command, Answer<T>> with_reply(Make make) {
  auto [tx, rx] = base::async::oneshot<T>();
  return {make(std::move(tx)), std::move(rx)};
}

inline auto set_cmd(const Hash& h, store::fs::EntryState s) {
  return with_reply<meta::ActorResult>(
      [&](auto tx) { return meta::Command{meta::ReadWriteCommand{meta::Set{h, std::move(s), std::move(tx), {}}}}; });
}
inline auto update_cmd(const Hash& h, store::fs::EntryState s) {
  return with_reply<meta::ActorResult>(
      [&](auto tx) { return meta::Command{meta::ReadWriteCommand{meta::Update{h, std::move(s), std::move(tx), {}}}}; });
}
inline auto get_cmd(const Hash& h) {
  return with_reply<meta::GetResult>(
      [&](auto tx) { return meta::Command{meta::ReadOnlyCommand{meta::Get{h, std::move(tx), {}}}}; });
}
inline auto status_cmd(const Hash& h) {
  return with_reply<meta::ApiResult<api::proto::BlobStatus>>([&](auto tx) {
    return meta::Command{meta::ReadOnlyCommand{meta::GetBlobStatus{{h}, std::move(tx), {}}}};
  });
}
inline auto list_tags_cmd(api::proto::ListTagsRequest r) {
  return with_reply<std::vector<meta::ApiResult<api::proto::TagInfo>>>(
      [&](auto tx) { return meta::Command{meta::ReadOnlyCommand{meta::ListTags{std::move(r), std::move(tx), {}}}}; });
}
inline auto clear_protected_cmd() {
  return with_reply<meta::ApiResult<void>>(
      [&](auto tx) { return meta::Command{meta::ReadOnlyCommand{meta::ClearProtected{{}, std::move(tx), {}}}}; });
}
inline auto dump_cmd() {
  return with_reply<meta::ActorResult>(
      [&](auto tx) { return meta::Command{meta::ReadOnlyCommand{meta::Dump{std::move(tx), {}}}}; });
}
inline auto delete_cmd(std::vector<Hash> hashes, bool force) {
  return with_reply<meta::ApiResult<void>>([&](auto tx) {
    // The inner braces fill the request itself, the hashes and the force flag; the reply sender
    // follows as a separate member.
    return meta::Command{meta::ReadWriteCommand{meta::Delete{{std::move(hashes), force}, std::move(tx), {}}}};
  });
}
inline auto set_tag_cmd(std::string_view name, HashAndFormat v) {
  return with_reply<meta::ApiResult<void>>([&](auto tx) {
    return meta::Command{meta::ReadWriteCommand{meta::SetTag{{Tag(name), v}, std::move(tx), {}}}};
  });
}
// The bounds are passed on as given, so an empty optional reaches the command as an absent bound.
inline auto delete_tags_cmd(std::optional<Tag> from, std::optional<Tag> to) {
  return with_reply<meta::ApiResult<uint64_t>>([&](auto tx) {
    return meta::Command{meta::ReadWriteCommand{meta::DeleteTags{{std::move(from), std::move(to)}, std::move(tx), {}}}};
  });
}
inline auto rename_tag_cmd(std::string_view from, std::string_view to) {
  return with_reply<meta::ApiResult<void>>([&](auto tx) {
    return meta::Command{meta::ReadWriteCommand{meta::RenameTag{{Tag(from), Tag(to)}, std::move(tx), {}}}};
  });
}
inline auto create_tag_cmd(HashAndFormat v) {
  return with_reply<meta::ApiResult<Tag>>(
      [&](auto tx) { return meta::Command{meta::ReadWriteCommand{meta::CreateTag{{v}, std::move(tx), {}}}}; });
}
inline auto sync_cmd() {
  return with_reply<meta::ApiResult<void>>(
      [&](auto tx) { return meta::Command{meta::TopLevelCommand{meta::SyncDb{{}, std::move(tx), {}}}}; });
}
inline auto shutdown_cmd() {
  return with_reply<meta::ApiResult<void>>(
      [&](auto tx) { return meta::Command{meta::TopLevelCommand{meta::Shutdown{{}, std::move(tx), {}}}}; });
}

}  // namespace pemu::blobs::testing
