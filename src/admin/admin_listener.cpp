#include "admin/admin_listener.hpp"

#include <malloc.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "admin/admin_routes.hpp"
#include "admin/watchdog.hpp"
#include "common/log.hpp"
#include "common/notify.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {
namespace {

// Set once, before anything is served, when the admin listener is on; it lives as long as the
// process.
AdminState* adminState = nullptr;

// BRIDGE (until the server answers handlers asynchronously): runs an asynchronous handler and
// blocks the calling thread of the admin server's handler pool until it responds. Its timers run
// on `timers`, a loop of the bridge's own.
HttpHandler blockingHandler(AsyncHttpHandler handler, boost::asio::any_io_executor timers) {
  return [handler = std::move(handler), timers](const HttpRequest& request) {
    auto reply = std::make_shared<std::promise<HttpResponse>>();
    auto future = reply->get_future();
    handler(request, HandlerContext{timers},
            [reply](HttpResponse response) { reply->set_value(std::move(response)); });
    return future.get();
  };
}

}  // namespace

Status startAdminListener(const std::optional<std::string>& apiToken) {
  const char* addr = std::getenv("WGKEEPER_METRICS_LISTEN");
  if (!addr || !*addr) return ok();
  // A scrape of a large device holds a few megabytes for a moment; blocks that large are to go
  // back to the system when freed, not stay in an arena as the adaptive threshold would keep them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  adminState = new AdminState;
  adminState->apiToken = apiToken;
  AdminState& state = *adminState;

  // BRIDGE: a loop for the handlers' timers, and a second server instance on a thread of its own
  // with a small handler pool, so that concurrent scrapes can wait together on one query.
  auto* timers = new boost::asio::io_context(1);
  std::thread([timers] {
    auto guard = boost::asio::make_work_guard(*timers);
    timers->run();
  }).detach();
  auto* router = new Router;
  addRoute(*router, "/metrics",
           blockingHandler([&state](const HttpRequest& r, const HandlerContext& c,
                                    Respond done) { handleMetrics(state, r, c, std::move(done)); },
                           timers->get_executor()));
  addRoute(*router, "/healthz", blockingHandler(handleHealthz, timers->get_executor()));
  addRoute(*router, "/readyz",
           blockingHandler([&state](const HttpRequest& r, const HandlerContext& c,
                                    Respond done) { handleReadyz(state, r, c, std::move(done)); },
                           timers->get_executor()));

  auto bound = std::make_shared<std::promise<Status>>();
  auto outcome = bound->get_future();
  std::thread([addr = std::string(addr), router, bound] {
    ServeOptions options;
    options.limits.ioThreads = 1;
    options.limits.handlerThreads = 4;
    bool listening = false;
    options.onListening = [&](const std::string&) {
      listening = true;
      bound->set_value(ok());
    };
    Status served = serveHttp(addr, *router, options);
    if (!listening) return bound->set_value(served);
    logLine("Metrics listener stopped: " +
            (served ? std::string("server stopped") : served.error().text));
  }).detach();
  return outcome.get();
}

ServeOptions controlServeOptions() {
  ServeOptions options;
  options.onListening = [](const std::string& boundAddr) {
    if (adminState) adminState->controlListening.store(true);
    notifySystemd("READY=1\nSTATUS=Serving the control API on " + boundAddr);
  };
  options.onReply = countApiRequest;
  // BRIDGE: today's server hands over the loop that accepts; the others start with connections.
  options.onLoops = [](std::vector<boost::asio::any_io_executor> loops) {
    startWatchdog(std::move(loops));
  };
  return options;
}

}  // namespace wgk
