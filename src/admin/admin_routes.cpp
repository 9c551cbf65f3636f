#include "admin/admin_routes.hpp"

#include <chrono>
#include <memory>

#include <boost/beast/http/field.hpp>

#include "agent/agent.hpp"
#include "agent/keeper.hpp"
#include "api/token.hpp"
#include "common/deadline.hpp"
#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"

namespace wgk {
namespace {

constexpr std::chrono::seconds kReadyQueryTime{1};

bool methodAllowed(const HttpRequest& request) {
  std::string_view method = request.method_string();
  return method == "GET" || method == "HEAD";
}

HttpResponse methodNotAllowed() {
  return messageReply(HttpStatus::method_not_allowed, "Method not allowed");
}

// Built in one string, moved into the reply: at 10,000 peers the text is megabytes.
HttpResponse metricsReply(const Agent& agent, const DeviceState* device) {
  std::string body;
  agent.counters.appendFamilies(body);
  if (device) {
    appendDeviceFamilies(body, agent.interfaceName, devicePublicKeyText(*device), *device);
  }
  appendProcessFamilies(body);
  HttpResponse reply = textReply(HttpStatus::ok, std::move(body));
  reply.set(boost::beast::http::field::content_type, kExpositionContentType);
  return reply;
}

}  // namespace

void handleMetrics(AdminState& state, const HttpRequest& request, const HandlerContext&,
                   Respond respond) {
  const std::optional<std::string>& token = state.options.scrapeToken;
  if (token && !bearerTokenMatches(request[boost::beast::http::field::authorization], *token)) {
    HttpResponse reply = messageReply(HttpStatus::unauthorized, "Unauthorized");
    reply.set(boost::beast::http::field::www_authenticate, "Bearer");
    return respond(std::move(reply));
  }
  if (!methodAllowed(request)) return respond(methodNotAllowed());
  // Before the control API listens the device client may not exist yet.
  if (!state.controlListening.load()) return respond(metricsReply(state.agent, nullptr));
  state.deviceQuery.request(
      [&state, respond = std::move(respond)](const SharedDeviceQuery::Outcome& o) {
        respond(metricsReply(state.agent, *o ? &**o : nullptr));
      });
}

void handleHealthz(const HttpRequest& request, const HandlerContext&, Respond respond) {
  if (!methodAllowed(request)) return respond(methodNotAllowed());
  respond(messageReply(HttpStatus::ok, "ok"));
}

void handleReadyz(AdminState& state, const HttpRequest& request, const HandlerContext& context,
                  Respond respond) {
  if (!methodAllowed(request)) return respond(methodNotAllowed());
  if (!state.controlListening.load()) {
    return respond(messageReply(HttpStatus::service_unavailable, "control API: not listening"));
  }
  std::shared_ptr<DeviceKeeper> keeper = state.agent.keeper;
  if (keeper && !keeper->configured()) {
    return respond(messageReply(HttpStatus::service_unavailable, "device: not configured"));
  }
  // Whichever comes first, the query's outcome or the deadline, answers.
  auto pending = ResultOrDeadline<HttpResponse>::start(
      context.executor, kReadyQueryTime, std::move(respond),
      [] { return messageReply(HttpStatus::service_unavailable, "device: no answer within 1 s"); });
  const bool needsKey = state.options.readyNeedsKey;
  state.deviceQuery.request([pending, keeper, needsKey](const SharedDeviceQuery::Outcome& o) {
    if (!*o) {
      pending->complete(
          messageReply(HttpStatus::service_unavailable, "device: " + o->error().text));
    } else if (keeper && !keeper->holdsDesiredSettings(**o)) {
      pending->complete(messageReply(HttpStatus::service_unavailable, "device: not configured"));
    } else if (needsKey && !(*o)->PrivateKey) {
      pending->complete(messageReply(HttpStatus::service_unavailable, "device: no private key"));
    } else {
      pending->complete(messageReply(HttpStatus::ok, "ready"));
    }
  });
}

}  // namespace wgk
