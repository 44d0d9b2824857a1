// The node's configuration: its data directory, the boot PIN string that seals its stored keys, and the addresses
// of other devices to contact directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "pemu_base/endpoint_addr.hpp"

namespace dovecask::node {

class NodeConfig {
 public:
  // The data directory, no passphrase and no device addresses.
  explicit NodeConfig(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Sets the passphrase to a copy of `pin`; one already set is zeroed as it is released.
  NodeConfig with_boot_pin(std::string_view pin) &&;
  NodeConfig with_device_addr(pemu_base::EndpointAddr addr) &&;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // A copy of the passphrase (zeroed when the copy is released), or nothing.
  std::optional<base::SecretString> passphrase() const { return passphrase_; }
  const std::vector<pemu_base::EndpointAddr>& device_addrs() const { return device_addrs_; }

  std::filesystem::path docs_dir() const { return data_dir_ / "docs"; }
  std::filesystem::path blobs_dir() const { return data_dir_ / "blobs"; }

 private:
  std::filesystem::path data_dir_;
  std::optional<base::SecretString> passphrase_;
  std::vector<pemu_base::EndpointAddr> device_addrs_;
};

}  // namespace dovecask::node
