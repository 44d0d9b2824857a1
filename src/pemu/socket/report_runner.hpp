// The network report client as the socket actor runs it: behind an asynchronous lock (one run at a time), each run
// with the interfaces' IPv4 and IPv6 availability and whether a full run is wanted.
#pragma once

#include "pemu/socket/socket_actor.hpp"

#include <memory>

namespace base::async {
template <class T>
class AsyncMutex;
}
namespace pemu::net_report {
class Client;
}

namespace pemu::socket {

using ReportClient = base::async::AsyncMutex<net_report::Client>;

ReportRunner report_runner(std::shared_ptr<ReportClient> client);

}  // namespace pemu::socket
