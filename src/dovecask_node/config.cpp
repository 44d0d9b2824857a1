// The node's configuration.
#include "dovecask_node/config.hpp"

namespace dovecask::node {

NodeConfig NodeConfig::with_boot_pin(std::string_view pin) && {
  // Assigning over the old SecretString wipes its buffer before the new one takes its place.
  passphrase_ = base::SecretString(pin);
  return std::move(*this);
}

NodeConfig NodeConfig::with_device_addr(pemu_base::EndpointAddr addr) && {
  device_addrs_.push_back(std::move(addr));
  return std::move(*this);
}

}  // namespace dovecask::node
