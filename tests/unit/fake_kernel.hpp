#pragma once

// A fake kernel for the netlink calls: the far end of every socketpair the code under test opens
// through opener(), answered by a thread of the test's own from a script.

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "netlink_bytes.hpp"

namespace wgk {

// What the fake kernel was asked: the message type, sequence number, which socket (from 0), and
// the device the first attribute names.
struct FakeKernelRequest {
  std::uint16_t type;
  std::uint32_t seq;
  int socket;
  std::string ifname;
};

class FakeKernel {
 public:
  using Bytes = netlink_bytes::Bytes;
  using Request = FakeKernelRequest;
  // The datagrams to send back (none: silence), and after how long.
  struct Reply {
    Reply(std::vector<Bytes> d = {}, std::chrono::milliseconds after = {})
        : datagrams(std::move(d)), delay(after) {}
    std::vector<Bytes> datagrams;
    std::chrono::milliseconds delay;
  };
  using Answer = std::function<Reply(const Request&)>;

  explicit FakeKernel(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeKernel() {
    stop_ = true;
    thread_.join();
    for (int fd : far_) ::close(fd);
  }

  std::function<Result<UniqueFd>()> opener() {
    return [this]() -> Result<UniqueFd> {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return fail(std::strerror(errno), errno);
      }
      UniqueFd near(pair[0]);
      ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
      std::lock_guard lock(mutex_);
      far_.push_back(pair[1]);
      return near;
    };
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(far_.size());
  }

 private:
  void serve() {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::pair<int, Bytes>>> later;
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mutex_);
        for (int fd : far_) fds.push_back(pollfd{fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = later.begin(); it != later.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        ::send(it->second.first, it->second.second.data(), it->second.second.size(), 0);
        it = later.erase(it);
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + 4)) continue;
        nlmsghdr header;
        std::memcpy(&header, buffer, sizeof header);
        Request request{header.nlmsg_type, header.nlmsg_seq, static_cast<int>(i), {}};
        const std::size_t at = sizeof(nlmsghdr) + 4 + 4;  // the first attribute's payload
        if (static_cast<std::size_t>(n) > at) {
          request.ifname.assign(reinterpret_cast<const char*>(buffer + at));
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        Reply reply = answer_(request);
        for (Bytes& datagram : reply.datagrams) {
          // An answer due at once goes at once, as the kernel's does.
          if (reply.delay.count() == 0) {
            ::send(fds[i].fd, datagram.data(), datagram.size(), 0);
          } else {
            later.emplace_back(now + reply.delay, std::make_pair(fds[i].fd, std::move(datagram)));
          }
        }
      }
    }
  }

  Answer answer_;
  std::mutex mutex_;
  std::vector<int> far_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wgk
