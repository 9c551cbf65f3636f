/*
 * Answers the admin endpoints for metrics, liveness and readiness. A metrics request is checked
 * here and then waits in state.scrapes, whose own thread calls renderScrape to build one text for
 * those waiting. A readiness request passes cheap local checks, then waits on state.deviceQuery
 * against a deadline. Both may reply later from another thread, so their callbacks hold copies of
 * what they need. The controlListening flag must be set before either touches the device.
 */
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

// The deadline's reply text spells this value out as 1 s, so change both together.
constexpr std::chrono::seconds kReadyQueryTime{1};
// handleMetrics stores scrape part i in slot i of a SharedBody, so there must be a slot for each
// part.
static_assert(ScrapeText::kParts <= SharedBody::kMaxParts);

bool methodAllowed(const HttpRequest& request) {
  std::string_view method = request.method_string();
  return method == "GET" || method == "HEAD";
}

HttpResponse methodNotAllowed() {
  return messageReply(HttpStatus::method_not_allowed, "Method not allowed");
}

void appendText(GrowingText& out, std::string& text) {
  out.append(text);
  text.clear();
}

}  // namespace

// scrapes is declared last in AdminState, so it is destroyed first and joins its thread before the
// dumpSession and deviceKey used there go away.
AdminState::AdminState(Agent& agent, AdminOptions options, std::chrono::milliseconds deviceBudget)
    : agent(agent),
      options(std::move(options)),
      deviceQuery([&agent] { return queryAgentDevice(agent); }),
      deviceBudget(deviceBudget),
      scrapes([this](ScrapeText& out) { renderScrape(*this, out); },
              [this] { dumpSession.release(); }, kScrapeKeepIdle) {}

void renderScrape(AdminState& state, ScrapeText& out) {
  Agent& agent = state.agent;
  std::string text;
  agent.counters.appendFamilies(text);
  appendText(out.part(0), text);
  // Before the control API listens the device client may not exist yet.
  if (state.controlListening.load()) {
    DeviceFamiliesWriter writer(out, agent.interfaceName, [&state](const DeviceHeader& header) {
      return state.deviceKey.of(header);
    });
    if (Status streamed = streamAgentDevice(agent, state.dumpSession, state.deviceBudget, writer);
        streamed) {
      writer.finish();
    } else {
      // Written again without the device, with the failure counted in them.
      agent.counters.countDeviceQueryError();
      // A stream that broke off may have left some families behind, and the counters in part 0
      // predate the failure, so both are dropped. The string text is empty here, since appendText
      // cleared it.
      out.clear();
      agent.counters.appendFamilies(text);
      appendText(out.part(0), text);
    }
  }
  appendProcessFamilies(text);
  appendText(out.part(ScrapeText::kParts - 1), text);
}

void handleMetrics(AdminState& state, const HttpRequest& request, const HandlerContext& context,
                   Respond respond) {
  const std::optional<std::string>& token = state.options.scrapeToken;
  // The token is checked before the method, so a POST without it gets 401, not 405; with no token
  // configured the check is skipped.
  if (token && !bearerTokenMatches(request[boost::beast::http::field::authorization], *token)) {
    HttpResponse reply = messageReply(HttpStatus::unauthorized, "Unauthorized");
    reply.set(boost::beast::http::field::www_authenticate, "Bearer");
    return respond(std::move(reply));
  }
  if (!methodAllowed(request)) return respond(methodNotAllowed());
  // Every scrape waiting at once gets the same body, sent from its one copy.
  state.scrapes.request([respond = std::move(respond),
                         respondShared = context.respondShared](const ScrapeBodies::Body& body) {
    if (!body) return respond(messageReply(HttpStatus::service_unavailable, "Server busy"));
    HttpResponse head = textReply(HttpStatus::ok, std::string());
    // The head's own body is empty while the text travels beside it, so the length is set by hand.
    head.content_length(body->size());
    head.set(boost::beast::http::field::content_type, kExpositionContentType);
    // Holding body keeps the text alive while the views in parts point into it.
    SharedBody shared{body, {}};
    for (std::size_t i = 0; i < ScrapeText::kParts; ++i) shared.parts[i] = body->part(i).view();
    if (!respondShared) {
      head.body() = body->whole();
      return respond(std::move(head));
    }
    respondShared(std::move(head), std::move(shared));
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
  // This copy of the pointer, captured below, keeps the keeper alive until the query's callback
  // has run.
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
    // *o is the query's Result and **o the device state, so the failure test must come before the
    // branches that read the state. The first test that fails names the reason.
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
