#include "admin/admin_listener.hpp"

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "admin/admin_routes.hpp"
#include "api/server.hpp"
#include "common/log.hpp"

namespace wgk {

Result<AdminState*> startAdminListener(Agent& agent, const AdminOptions& options) {
  const char* addr = std::getenv("WGKEEPER_METRICS_LISTEN");
  if (!addr || !*addr) return nullptr;
  // A scrape of a large device holds a few megabytes for a moment; blocks that large are to go
  // back to the system when freed, not stay in an arena as the adaptive threshold would keep them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  auto bound = openListener(addr);
  if (!bound) return tl::unexpected(bound.error());
  auto* state = new AdminState(agent, options);
  auto* router = new Router;
  addRoute(*router, "/metrics",
           [state](const HttpRequest& r, const HandlerContext& c, Respond done) {
             handleMetrics(*state, r, c, std::move(done));
           });
  addRoute(*router, "/healthz", handleHealthz);
  addRoute(*router, "/readyz",
           [state](const HttpRequest& r, const HandlerContext& c, Respond done) {
             handleReadyz(*state, r, c, std::move(done));
           });
  // Served from now on, while the agent starts, on a network thread of its own: probes answer
  // during provisioning, and the control API's loops carry none of this.
  std::thread([listener = std::make_shared<BoundListener>(std::move(*bound)), router]() mutable {
    ServeOptions options;
    options.limits.ioThreads = 1;
    std::vector<ServedListener> listeners;
    listeners.push_back(ServedListener{std::move(*listener), router});
    Status served = serveHttp(std::move(listeners), options);
    logWarning("Metrics listener stopped: " +
               (served ? std::string("server stopped") : served.error().text));
  }).detach();
  return state;
}

}  // namespace wgk
