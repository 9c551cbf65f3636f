#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wgk {

// Bounds the server keeps so that no client, idle, slow or large, can hold up the others or
// the process. Defaults are what serveHttp uses in production.
struct ServerLimits {
  std::size_t headerBytes = 8 * 1024;   // request line and headers; beyond: 431, connection closed
  std::size_t bodyBytes = 1024 * 1024;  // beyond: 413 "Request body too large", nothing applied
  std::chrono::milliseconds requestTime{10'000};  // first byte to the end of the body
  std::chrono::milliseconds idleTime{60'000};     // a kept-alive connection waiting for a request
  std::chrono::milliseconds writeTime{10'000};    // sending one reply
  std::size_t maxConnections = 10'000;            // beyond: accepted and closed at once
  // Each network thread runs its own event loop, and a connection stays on one thread for its
  // life. Handlers run right there, blocking that thread for the device call (about 0.4 ms):
  // handing them to a pool and back costs two thread wake-ups per request, which measured
  // +0.4 ms per request on one connection, more than the whole device call. So the number of
  // network threads is the number of device calls that can be in flight, and a device overlaps
  // many: with 32 connections, 4 threads reached about 55 % of the change rate of 32 clients of
  // the device itself, 32 threads all of it. Each thread but the serving one starts with the
  // first connection it is given.
  unsigned ioThreads = 0;       // 0: the hardware's threads, at least 32
  unsigned handlerThreads = 0;  // 0: handlers on the network threads; N: on a pool of N
};

struct ServeOptions {
  ServerLimits limits;
  // Called once the socket listens, with the bound address ("127.0.0.1:43817", "[::]:8080").
  std::function<void(const std::string& boundAddr)> onListening;
  // Called after each reply of a routed request is written: its method, status and the seconds
  // from its first byte.
  std::function<void(std::string_view method, unsigned status, double seconds)> onReply;
  // Called once before serving with the loops that serve, so that a watchdog can probe them.
  std::function<void(std::vector<boost::asio::any_io_executor>)> onLoops;
};

// Serves HTTP/1.0 and 1.1 on `listenAddr` with `router`, each connection concurrently, the
// requests of one connection one after another. Blocks for the life of the process; returns the
// error that ended serving, such as "listen tcp :8080: bind: address already in use".
Status serveHttp(const std::string& listenAddr, const Router& router,
                 const ServeOptions& options = {});

// Raises the soft limit on open files to the hard limit, so that thousands of connections fit.
void raiseOpenFileLimit();

// Host and port of a listen address ("host:port", "[v6]:port", ":port"), brackets removed.
struct HostPort {
  std::string host;
  std::string port;
};
// Errors read "address %s: missing port in address" and the like.
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace wgk
