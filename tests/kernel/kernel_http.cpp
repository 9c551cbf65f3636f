// The HTTP ends of the whole-agent scenario inside the VM, which has no curl and no python:
//   kernel_http request METHOD URL [BODY]   -> the status code on one line, then the body;
//                                              exit 0 when a reply came, 1 otherwise
//   kernel_http sink PORT FILE SECONDS      -> on 127.0.0.1:PORT, answer every request 200 and
//                                              append its body and a line feed to FILE; ends
//                                              after SECONDS
// Plain HTTP/1.1 over IPv4 loopback addresses only; URLs are http://A.B.C.D:PORT/path?query.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// One send may take just part of the data, so the loop goes on from the byte after the last one
// accepted. MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
// SIGPIPE would end the process.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes or `enough` says the message is whole; bounded by a deadline.
template <class Enough>
std::string receive(int fd, Clock::time_point deadline, Enough enough) {
  std::string data;
  char buffer[4096];
  // The test comes before the first read, so a message that needs nothing more returns without
  // waiting. A timeout, an error and a close all return what has arrived so far, and callers must
  // check for themselves whether it is whole.
  while (!enough(data)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// The body length a header block announces, or 0.
size_t contentLength(const std::string& head) {
  // The search starts behind the first line feed, which skips the request line. Names are compared
  // without regard to case and strtoul passes over the blank, so "content-length: 12" gives 12.
  // After the last line break the comparison meets the terminating null and the next search ends
  // the loop.
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    static const char kName[] = "content-length:";
    if (::strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
      return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    }
  }
  return 0;
}

int request(const std::string& method, const std::string& url, const std::string& body) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return 2;
  size_t hostEnd = url.find('/', scheme.size());
  // Without a slash hostEnd is npos; the length is then still far beyond the end of the URL, and
  // substr cuts it to what is there.
  std::string hostPort = url.substr(scheme.size(), hostEnd - scheme.size());
  std::string target = hostEnd == std::string::npos ? "/" : url.substr(hostEnd);
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return 2;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return 2;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect: %s\n", std::strerror(errno));
    return 1;
  }
  std::string message = method + " " + target + " HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!sendAll(fd, message)) return 1;
  std::string reply = receive(fd, Clock::now() + std::chrono::seconds(10), [](const auto&) {
    return false;  // Connection: close, so the server's close ends the reply
  });
  ::close(fd);
  size_t headEnd = reply.find("\r\n\r\n");
  // The prefix is 9 characters long, which is why the three status digits are taken from offset 9
  // below.
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
    std::printf("no reply\n");
    return 1;
  }
  std::printf("%s\n%s", reply.substr(9, 3).c_str(), reply.substr(headEnd + 4).c_str());
  return 0;
}

// Serves one connection at a time. The end time is checked between connections, so one accepted
// just before it is still answered.
int sink(int port, const std::string& file, int seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("sink");
    return 1;
  }
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is rounded down to whole milliseconds. The added one keeps the last
    // fraction from becoming a timeout of 0, which would make the loop spin until the end.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Head and body share this one deadline, so a slow client holds up the others for about 10
    // seconds in all.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string head = receive(conn, deadline, [](const std::string& d) {
      return d.find("\r\n\r\n") != std::string::npos;
    });
    size_t headEnd = head.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t length = contentLength(head.substr(0, headEnd + 2));
      std::string body = head.substr(headEnd + 4);
      // Such a client holds its body back until it sees the interim reply. If the body came along
      // with the head, nobody is waiting and none is sent.
      if (::strcasestr(head.c_str(), "expect: 100-continue") != nullptr && body.size() < length) {
        sendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      // Part of the body may have come with the head, so those bytes count too: with a length of
      // 10 and 4 already here, reading stops after 6 more.
      body += receive(conn, deadline,
                      [&](const std::string& d) { return body.size() + d.size() >= length; });
      // The file is closed before the 200 goes out, so whoever sees the reply can already find the
      // line in it.
      if (FILE* out = std::fopen(file.c_str(), "a")) {
        std::fprintf(out, "%s\n", body.c_str());
        std::fclose(out);
      }
      sendAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(conn);
  }
  ::close(fd);
  return 0;
}

}  // namespace

// The argument count must fit the mode exactly; anything else prints the usage and exits with 2,
// apart from the 1 of a failed exchange.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "request" && (argc == 4 || argc == 5)) {
    return request(argv[2], argv[3], argc == 5 ? argv[4] : "");
  }
  if (mode == "sink" && argc == 5) return sink(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: kernel_http request METHOD URL [BODY] | sink PORT FILE SECONDS\n");
  return 2;
}
