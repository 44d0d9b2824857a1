// The tags client: each call is one request with a one-shot answer, logged in its debug form first.
#include "pemu_blobs/api/tags.hpp"

#include "base/log.hpp"

namespace pemu::blobs::api {

namespace {
// The logger is made on the first call and kept. Initialising a static local is thread-safe, so
// calls from several threads share one.
const auto& tags_log() {
  static const auto l = base::log::logger("pemu_blobs::api::tags");
  return l;
}
}  // namespace

// An asio coroutine runs only once it is awaited, so the bytes behind `name` must stay valid until
// then.
asio::awaitable<Store::Result<void>> Tags::set(std::string_view name, HashAndFormat value) const {
  proto::SetTagRequest request{Tag(name), value};
  auto op = set_with_opts(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<void>> Tags::set_with_opts(proto::SetTagRequest request) const {
  // Must come before the move below, which empties the request. The copy for the debug text is
  // made on every call, whatever the log level.
  tags_log()->trace("{}", proto::debug(proto::Request{request}));
  auto op = store_.set_tag(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<std::vector<std::expected<proto::TagInfo, Error>>>> Tags::list_with_opts(
    proto::ListTagsRequest request) const {
  tags_log()->trace("{}", proto::debug(proto::Request{request}));
  auto op = store_.list_tags(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<std::vector<HashAndFormat>>> Tags::list_temp_tags() const {
  // The request object exists only for the log line, as the store call takes none.
  tags_log()->trace("{}", proto::debug(proto::Request{proto::ListTempTagsRequest{}}));
  auto op = store_.list_temp_tags();
  co_return co_await std::move(op);
}

}  // namespace pemu::blobs::api
