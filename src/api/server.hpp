#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wgk {

// Bounds the server keeps so that no client, idle, slow or large, can hold up the others or
// the process. Defaults are what serveHttp uses in production.
struct ServerLimits {
  // The request line and header fields, and again the trailer fields of a chunked body;
  // beyond: 431, connection closed. Chunk-size lines and their extensions count too (see
  // server.cpp).
  std::size_t headerBytes = 8 * 1024;
  std::size_t bodyBytes = 1024 * 1024;  // beyond: 413 "Request body too large", nothing applied
  // Request bodies held by all connections together; a request that would pass it gets 503
  // "Server busy", connection closed, nothing applied.
  std::size_t bodyBudget = std::size_t{64} << 20;
  std::chrono::milliseconds requestTime{10'000};  // first byte to the end of the body
  std::chrono::milliseconds idleTime{60'000};     // a kept-alive connection waiting for a request
  std::chrono::milliseconds writeTime{10'000};    // sending one reply
  // Beyond: the connection that has waited longest for its next request is closed to make
  // room; when every one is in the middle of a request, the new one is closed at once. The
  // ConnectionBudget bounds the connections of all servers together the same way.
  std::size_t maxConnections = 10'000;
  unsigned ioThreads = 0;  // network threads; 0: 4, or the hardware's threads when fewer
};

// Connections of every server that shares a budget count against one limit, the descriptors the
// process has for them: at the limit, or when accept finds the process out of descriptors, the
// connection of any of those servers that has waited longest for its next request is closed to
// make room. So idle clients of one listener cannot lock the controller out of another.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t limit);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;
  ~ConnectionBudget();

  // The one every server of the process shares unless told otherwise, with the limit
  // connectionsForOpenFileLimit() gives once the open file limit is raised.
  static ConnectionBudget& process();

  std::size_t limit() const;

  struct State;  // the server's own
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The connections an open file limit leaves room for: the limit less a reserve for what is no
// connection (the device's sockets, outbound requests, files), half of it when it is small.
std::size_t connectionsForOpenFiles(std::uint64_t openFiles);
// The same for the process's soft limit.
std::size_t connectionsForOpenFileLimit();

struct ServeOptions {
  ServerLimits limits;
  // Shared with the other servers of the process; null: ConnectionBudget::process().
  ConnectionBudget* budget = nullptr;
  // Called for each listener once it accepts, with its bound address ("127.0.0.1:43817",
  // "[::]:8080").
  std::function<void(const std::string& boundAddr)> onListening;
  // Called once per reply written, on a network thread, so it must not block: the request's
  // method ("" when the request line was unreadable), the status, and the seconds from the
  // request's first byte to the end of the reply.
  std::function<void(std::string_view method, unsigned status, double seconds)> onReply;
  // Called once serving starts, with every network loop (for a watchdog that checks they all
  // answer). Given this, every loop runs from the start instead of with its first connection.
  std::function<void(std::vector<boost::asio::any_io_executor> loops)> onLoops;
};

// The sockets of one listen address, bound and listening, not yet accepting: one, or for
// "localhost" one for each loopback address the host has.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(BoundListener&& other) noexcept;
  BoundListener& operator=(BoundListener&& other) noexcept;
  ~BoundListener();

  // "127.0.0.1:43817": the first socket's, IPv4's for "localhost".
  const std::string& boundAddr() const { return boundAddr_; }

 private:
  friend struct ListenerAccess;
  struct Socket {
    int fd = -1;
    bool v6 = false;
    std::string addrText;  // ":8080" for the wildcard, for accept errors
  };
  void close();
  std::vector<Socket> sockets_;
  std::string boundAddr_;
};

// Binds and listens on `addr` ("host:port", "[v6]:port", ":port" for all addresses) now.
// "localhost" is 127.0.0.1 and ::1 both, each where the host has it, on the same port: a
// client that tries ::1 first must not find another program there. Errors read "listen tcp
// :8080: bind: address already in use" and the like.
Result<BoundListener> openListener(const std::string& addr);

struct ServedListener {
  BoundListener listener;
  const Router* router = nullptr;
};

// Serves HTTP/1.0 and 1.1 on every listener with its own router, all on the same network
// threads: each connection concurrently, the requests of one connection one after another.
// Blocks for the life of the process; returns the error that ended serving.
Status serveHttp(std::vector<ServedListener> listeners, const ServeOptions& options);

// One listener: binds `listenAddr`, then serves it with `router`.
Status serveHttp(const std::string& listenAddr, const Router& router,
                 const ServeOptions& options = {});

// Framing HTTP/1.1 allows: a body is delimited by Content-Length or by a chunked coding, never
// both, never another coding, and HTTP/1.0 has no codings. Anything else could be read as some
// other message than the client meant; the server answers it 400 and closes the connection.
bool bodyFramingAllowed(const HttpRequest& header);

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
