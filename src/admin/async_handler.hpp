#pragma once

// Handlers that answer later, from any thread, so that a slow step never holds a network loop.

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "api/router.hpp"

namespace wgk {

// Called exactly once per request, from any thread.
using Respond = std::function<void(HttpResponse)>;

// Where a handler may run its timers: the loop of the request's connection.
struct HandlerContext {
  boost::asio::any_io_executor executor;
};

using AsyncHttpHandler = std::function<void(const HttpRequest&, const HandlerContext&, Respond)>;

}  // namespace wgk
