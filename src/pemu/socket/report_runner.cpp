// One network report run of the socket actor on the endpoint's report client.
#include "pemu/socket/report_runner.hpp"

#include "base/async/semaphore.hpp"
#include "pemu/net_report/client.hpp"

namespace pemu::socket {
namespace {

// Parameters are taken by value so the coroutine frame keeps the client alive across suspensions;
// the guard, a local, is destroyed before them.
asio::awaitable<std::optional<net_report::Report>> run_report(std::shared_ptr<ReportClient> client, bool have_v4,
                                                              bool have_v6, bool force_full,
                                                              base::async::CancellationToken token) {
  // Held until the awaited report is done, so an overlapping run waits here.
  auto guard = co_await client->lock();
  auto run = guard->get_report(net_report::IfStateDetails{have_v4, have_v6}, force_full, std::move(token));
  co_return co_await std::move(run);
}

}  // namespace

ReportRunner report_runner(std::shared_ptr<ReportClient> client) {
  return [client = std::move(client)](bool have_v4, bool have_v6, bool force_full,
                                      base::async::CancellationToken token) {
    // Copied, not moved: the runner can be called again.
    return run_report(client, have_v4, have_v6, force_full, std::move(token));
  };
}

}  // namespace pemu::socket
