// The tags client: persistent names that keep blobs alive, and the listing of temporary tags.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "pemu_blobs/api/store.hpp"

namespace pemu::blobs::api {

// A view of a store for its tags. Cheap to copy.
class Tags {
 public:
  explicit Tags(Store store) : store_(std::move(store)) {}

  // Tag `name` (its UTF-8 bytes) names `value` from now on, replacing an earlier value.
  asio::awaitable<Store::Result<void>> set(std::string_view name, HashAndFormat value) const;
  asio::awaitable<Store::Result<void>> set(std::string_view name, const Hash& hash) const {
    return set(name, HashAndFormat::raw(hash));
  }
  asio::awaitable<Store::Result<void>> set_with_opts(proto::SetTagRequest request) const;
  // The tags in the request's name range and formats, in name order.
  asio::awaitable<Store::Result<std::vector<std::expected<proto::TagInfo, Error>>>> list_with_opts(
      proto::ListTagsRequest request) const;
  // Every value a temporary tag protects now.
  asio::awaitable<Store::Result<std::vector<HashAndFormat>>> list_temp_tags() const;

 private:
  Store store_;
};

}  // namespace pemu::blobs::api
