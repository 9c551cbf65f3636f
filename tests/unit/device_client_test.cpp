#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "device/backends.hpp"
#include "device/client.hpp"
#include "device/userspace_backend.hpp"

namespace wgk {
namespace {

namespace fs = std::filesystem;

// A userspace device at the protocol boundary: a real unix socket in a temporary folder that
// records each request and answers with a fixed text. One connection at a time; each closed after
// its first request, but for Serve, which answers requests on it until the client closes it.
class FakeDevice {
 public:
  enum class Mode { Reply, Serve, Silent, Flood };

  FakeDevice(const fs::path& dir, const std::string& name, std::string reply,
             Mode mode = Mode::Reply)
      : FakeDevice(dir, name, std::vector<std::string>{std::move(reply)}, mode) {}

  // Serve answers its requests with these in turn, the last one for all the rest.
  FakeDevice(const fs::path& dir, const std::string& name, std::vector<std::string> replies,
             Mode mode)
      : path_(dir / (name + ".sock")), replies_(std::move(replies)), mode_(mode) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "fake device socket " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDevice() {
    stopping_ = true;
    // Wakes accept (or a silent connection's wait) so the thread can see the flag.
    int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    thread_.join();
    ::close(wake);
    ::close(listener_);
    fs::remove(path_);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int connections() const { return accepted_; }

  // Bytes of its replies the device got into its connections before they closed.
  std::size_t sent() const { return sent_; }

  // Whether the client had closed `count` connections within a few seconds.
  bool waitClosedByClient(int count) {
    std::unique_lock lock(mutex_);
    return closedChanged_.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return closedByClient_ >= count; });
  }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  void serve() {
    while (!stopping_) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (stopping_) {
        ::close(conn);
        break;
      }
      current_ = conn;
      ++accepted_;
      if (mode_ == Mode::Serve) {
        serveUntilClosed(conn);
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find("\n\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::Reply) {
        sendAll(conn, nextReply());
      } else if (mode_ == Mode::Flood) {
        const std::string line(4096, 'a');
        while (::send(conn, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
        }
      } else {
        // Holds the connection without a word until the client gives up.
        while (::recv(conn, buf, sizeof buf, 0) > 0) {
        }
      }
      current_ = -1;
      ::close(conn);
    }
  }

  void serveUntilClosed(int conn) {
    std::string buffered;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffered.find("\n\n")) == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          current_ = -1;
          ::close(conn);
          std::lock_guard lock(mutex_);
          if (n == 0 && !stopping_) ++closedByClient_;
          closedChanged_.notify_all();
          return;
        }
        buffered.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(buffered.substr(0, end + 2));
      }
      buffered.erase(0, end + 2);
      sendAll(conn, nextReply());
    }
  }

  const std::string& nextReply() {
    const std::size_t at = std::min(answered_++, replies_.size() - 1);
    return replies_[at];
  }

  // As a device writes a dump: all of it, unless the client closes the connection first.
  void sendAll(int conn, const std::string& reply) {
    std::size_t done = 0;
    while (done < reply.size()) {
      ssize_t n = ::send(conn, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    sent_ += done;
  }

  fs::path path_;
  std::vector<std::string> replies_;
  std::size_t answered_ = 0;
  Mode mode_;
  int listener_ = -1;
  std::atomic<int> current_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::condition_variable closedChanged_;
  int closedByClient_ = 0;
  std::vector<std::string> requests_;
};

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wgk-devclient-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setUserspaceSocketDir(dir_.string());
    auto client = openDeviceClient();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
  }

  void TearDown() override {
    setUserspaceSocketDir("/var/run/wireguard");
    setUserspaceTimeout(std::chrono::seconds(10));
    fs::remove_all(dir_);
  }

  std::string socketPath(const std::string& name) const {
    return (dir_ / (name + ".sock")).string();
  }

  // One asynchronous configure call on `io`, run until it completes.
  Status configureOn(boost::asio::io_context& io, const std::string& name,
                     const DeviceSettings& settings) {
    std::optional<Status> out;
    client_.configureDeviceAsync(name, settings, io.get_executor(),
                                 [&](Status st) { out = std::move(st); });
    io.restart();
    io.run();
    if (!out) return fail("no completion");
    return *out;
  }

  fs::path dir_;
  DeviceClient client_;
};

WireGuardKey keyOf(std::uint8_t fill) {
  WireGuardKey key;
  key.bytes.fill(fill);
  return key;
}

std::string hexOf(std::uint8_t fill) {
  static const char digits[] = "0123456789abcdef";
  std::string one{digits[fill >> 4], digits[fill & 15]};
  std::string out;
  for (int i = 0; i < 32; ++i) out += one;
  return out;
}

TEST_F(DeviceClientTest, ConfigureSendsOneRequestAndTakesTheDevicesAnswer) {
  auto prefix = parseCIDR("10.9.0.0/16");
  ASSERT_TRUE(prefix.has_value());
  DeviceSettings add;
  add.Peers.push_back({keyOf(0x11), false, {*prefix}});

  struct Case {
    std::string name;
    std::string reply;
    std::string wantError;
  };
  const Case cases[] = {
      {"accepted", "errno=0\n\n", ""},
      {"refused", "errno=-22\n\n", "wireguard: set device failed: errno 22 (invalid argument)"},
      {"closed without a word", "", "wireguard: set device failed: reply without errno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device(dir_, "wgfake0", c.reply);
    Status st = client_.configureDevice("wgfake0", add);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.wantError);
    }
    EXPECT_EQ(device.requests(), std::vector<std::string>{"set=1\npublic_key=" + hexOf(0x11) +
                                                          "\nallowed_ip=10.9.0.0/16\n\n"});
  }
}

// A call's deadline must not outlive its answer on a loop that is to run out of work (a
// private loop of a blocking call, a test's): the deadline here is far beyond the wait.
TEST_F(DeviceClientTest, AnsweredCallsLeaveTheirLoopFreeToEnd) {
  setUserspaceTimeout(std::chrono::seconds(60));
  FakeDevice device(dir_, "wgfake9", "errno=0\n\n");
  boost::asio::io_context io(1);
  std::vector<Status> answers;
  for (int i = 0; i < 2; ++i) {
    client_.configureDeviceAsync("wgfake9", DeviceSettings{}, io.get_executor(),
                                 [&](Status st) { answers.push_back(std::move(st)); });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(i + 1));
    EXPECT_TRUE(answers.back().has_value()) << answers.back().error().text;
    EXPECT_TRUE(io.stopped()) << "the loop still had work after call " << i;
  }
}

TEST_F(DeviceClientTest, QueryReadsPeersAndCounters) {
  FakeDevice device(dir_, "wgfake1",
                    "private_key=" + hexOf(0x01) + "\nlisten_port=5\npublic_key=" + hexOf(0x22) +
                        "\nrx_bytes=7\ntx_bytes=8\npublic_key=" + hexOf(0x33) +
                        "\nprotocol_version=1\nerrno=0\n\n");
  auto state = client_.queryDevice("wgfake1");
  ASSERT_TRUE(state.has_value()) << state.error().text;
  ASSERT_EQ(state->Peers.size(), 2u);
  EXPECT_EQ(state->Peers[0].PublicKey, keyOf(0x22));
  EXPECT_EQ(state->Peers[0].RxBytes, 7);
  EXPECT_EQ(state->Peers[0].TxBytes, 8);
  EXPECT_EQ(state->Peers[1].PublicKey, keyOf(0x33));
  EXPECT_EQ(state->PrivateKey, keyOf(0x01));
  EXPECT_EQ(state->ListenPort, 5);
  EXPECT_EQ(device.requests(), std::vector<std::string>{"get=1\n\n"});
}

TEST_F(DeviceClientTest, OutOfRangePortIsRefusedBeforeAnythingIsSent) {
  FakeDevice device(dir_, "wgfake2", "errno=0\n\n");
  DeviceSettings settings;
  settings.PrivateKey = keyOf(1);
  settings.ListenPort = 70000;
  Status st = client_.configureDevice("wgfake2", settings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "listen port 70000 out of range 0-65535");
  // The kernel path takes the same check.
  st = client_.configureDevice("wgnosuch0", settings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "listen port 70000 out of range 0-65535");
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(DeviceClientTest, MissingDeviceIsNoSuchDevice) {
  // A socket file whose implementation is gone: bound, never listened on.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath("wgstale0");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  for (const std::string name : {"wgnosuch0", "wgstale0"}) {
    SCOPED_TRACE(name);
    auto state = client_.queryDevice(name);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, "wireguard device " + name + ": no such device");
    EXPECT_EQ(state.error().code, ENODEV);
    Status st = client_.configureDevice(name, DeviceSettings{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "wireguard device " + name + ": no such device");
    EXPECT_EQ(st.error().code, ENODEV);
  }
}

struct Gathered final : DumpVisitor {
  DeviceState state;
  void device(const DeviceHeader& header) override {
    state.PrivateKey = header.PrivateKey;
    state.ListenPort = header.ListenPort;
  }
  void peer(const PeerState& peer) override { state.Peers.push_back(peer); }
};

// A streamed dump hands over what a whole one holds, on one connection kept from call to call;
// one the device closed is made afresh; a device that says nothing fails at the budget, well
// before the transaction timeout; a refusal is the device's error.
TEST_F(DeviceClientTest, StreamedDumpsOnAKeptConnection) {
  const std::string dump = "private_key=" + hexOf(0x22) +
                           "\nlisten_port=51820\npublic_key=" + hexOf(0x11) +
                           "\nendpoint=192.0.2.1:51820\nrx_bytes=7\nallowed_ip=10.0.0.1/32\n"
                           "public_key=" +
                           hexOf(0x33) + "\ntx_bytes=9\nerrno=0\n\n";
  DumpSession session;
  {
    FakeDevice device(dir_, "wgstream0", dump, FakeDevice::Mode::Serve);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Gathered got;
      Status st = client_.streamDevice("wgstream0", session, std::chrono::seconds(2), got);
      ASSERT_TRUE(st.has_value()) << st.error().text;
      ASSERT_EQ(got.state.Peers.size(), 2u);
      EXPECT_EQ(got.state.PrivateKey, keyOf(0x22));
      EXPECT_EQ(got.state.ListenPort, 51820);
      EXPECT_EQ(got.state.Peers[0].PublicKey, keyOf(0x11));
      EXPECT_EQ(got.state.Peers[0].Endpoint, "192.0.2.1:51820");
      EXPECT_EQ(got.state.Peers[0].RxBytes, 7);
      EXPECT_EQ(got.state.Peers[0].AllowedIPs.size(), 1u);
      EXPECT_EQ(got.state.Peers[1].PublicKey, keyOf(0x33));
      EXPECT_EQ(got.state.Peers[1].TxBytes, 9);
    }
    EXPECT_EQ(device.connections(), 1);
    EXPECT_EQ(device.requests(), std::vector<std::string>(3, "get=1\n\n"));
  }
  {
    FakeDevice device(dir_, "wgstream0", dump);  // closes after each reply
    for (int i = 0; i < 2; ++i) {
      Gathered got;
      Status st = client_.streamDevice("wgstream0", session, std::chrono::seconds(2), got);
      ASSERT_TRUE(st.has_value()) << st.error().text;
      EXPECT_EQ(got.state.Peers.size(), 2u);
    }
    EXPECT_EQ(device.connections(), 2);
  }
  {
    FakeDevice device(dir_, "wgstream1", "", FakeDevice::Mode::Silent);
    Gathered got;
    const auto started = std::chrono::steady_clock::now();
    Status st = client_.streamDevice("wgstream1", session, std::chrono::milliseconds(200), got);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "wireguard: failed to read from " + socketPath("wgstream1") +
                                   ": connection timed out");
    EXPECT_EQ(st.error().code, ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  {
    FakeDevice device(dir_, "wgstream2", "errno=-22\n\n");
    Gathered got;
    Status st = client_.streamDevice("wgstream2", session, std::chrono::seconds(2), got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "wireguard: get device failed: errno 22 (invalid argument)");
  }
  Gathered got;
  Status st = client_.streamDevice("wgstream3", session, std::chrono::seconds(2), got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, ENODEV);
}

TEST_F(DeviceClientTest, StuckOrRunawayDeviceFailsInsteadOfHanging) {
  setUserspaceTimeout(std::chrono::milliseconds(100));
  {
    FakeDevice device(dir_, "wgstuck0", "", FakeDevice::Mode::Silent);
    auto state = client_.queryDevice("wgstuck0");
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, "wireguard: failed to read from " + socketPath("wgstuck0") +
                                      ": connection timed out");
    EXPECT_EQ(state.error().code, ETIMEDOUT);
  }
  // The deadline covers the whole reply; a runaway one is cut off by its size first.
  setUserspaceTimeout(std::chrono::seconds(10));
  {
    FakeDevice device(dir_, "wgflood0", "", FakeDevice::Mode::Flood);
    auto state = client_.queryDevice("wgflood0");
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text,
              "wireguard: reply from " + socketPath("wgflood0") + " exceeds 64 MiB");
  }
}

TEST_F(DeviceClientTest, AsyncConfigureGivesTheSameAnswersAsTheBlockingOne) {
  DeviceSettings add;
  add.Peers.push_back({keyOf(0x11), false, {}});
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"accepted", "errno=0\n\n"}, {"refused", "errno=-22\n\n"}, {"closed without a word", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device(dir_, "wgfake3", c.reply);
    Status blocking = client_.configureDevice("wgfake3", add);
    boost::asio::io_context io(1);
    std::optional<Status> async;
    client_.configureDeviceAsync("wgfake3", add, io.get_executor(),
                                 [&](Status st) { async = std::move(st); });
    io.run();
    ASSERT_TRUE(async.has_value());
    EXPECT_EQ(async->has_value(), blocking.has_value());
    if (!blocking) {
      EXPECT_EQ(async->error().text, blocking.error().text);
    }
    EXPECT_EQ(device.requests().size(), 2u);
  }
}

// A connection a loop keeps serves that loop's next calls and closes with the loop; a blocking
// call's private loop keeps none past its call.
TEST_F(DeviceClientTest, KeptConnectionsServeTheirLoopAndCloseWithIt) {
  FakeDevice device(dir_, "wgkeep0", "errno=0\n\n", FakeDevice::Mode::Serve);
  DeviceSettings add;
  add.Peers.push_back({keyOf(0x11), false, {}});
  {
    boost::asio::io_context io(1);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Status st = configureOn(io, "wgkeep0", add);
      EXPECT_TRUE(st.has_value()) << st.error().text;
    }
    EXPECT_EQ(device.connections(), 1);
    EXPECT_EQ(device.requests().size(), 3u);
  }
  EXPECT_TRUE(device.waitClosedByClient(1));

  Status st = client_.configureDevice("wgkeep0", add);
  EXPECT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(device.connections(), 2);
  EXPECT_TRUE(device.waitClosedByClient(2));
}

// A kept connection the device had closed is no error: the call goes on a fresh one. When the
// device is gone altogether, the call ends as it would without a kept connection.
TEST_F(DeviceClientTest, KeptConnectionTheDeviceClosedIsMadeAfresh) {
  DeviceSettings add;
  add.Peers.push_back({keyOf(0x11), false, {}});
  boost::asio::io_context io(1);
  {
    FakeDevice device(dir_, "wgkeep1", "errno=0\n\n");  // closes after each reply
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Status st = configureOn(io, "wgkeep1", add);
      EXPECT_TRUE(st.has_value()) << st.error().text;
    }
    EXPECT_EQ(device.connections(), 3);
    EXPECT_EQ(device.requests().size(), 3u);
  }
  Status st = configureOn(io, "wgkeep1", add);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "wireguard device wgkeep1: no such device");
  EXPECT_EQ(st.error().code, ENODEV);
}

// A stalled device holds up only its own calls: the loop they run on goes on with other work,
// and each call fails at the deadline.
TEST_F(DeviceClientTest, AsyncCallsToAStalledDeviceLeaveTheLoopFree) {
  setUserspaceTimeout(std::chrono::milliseconds(300));
  FakeDevice device(dir_, "wgstuck1", "", FakeDevice::Mode::Silent);
  boost::asio::io_context io(1);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Status> results;
  for (int i = 0; i < 4; ++i) {
    client_.configureDeviceAsync("wgstuck1", DeviceSettings{}, io.get_executor(),
                                 [&](Status st) { results.push_back(std::move(st)); });
  }
  std::chrono::steady_clock::duration otherWorkAt{};
  boost::asio::steady_timer other(io, std::chrono::milliseconds(20));
  other.async_wait(
      [&](boost::system::error_code) { otherWorkAt = std::chrono::steady_clock::now() - started; });
  io.run();
  EXPECT_LT(otherWorkAt, std::chrono::milliseconds(200));
  ASSERT_EQ(results.size(), 4u);
  for (const Status& st : results) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "wireguard: failed to read from " + socketPath("wgstuck1") +
                                   ": connection timed out");
  }
}

// A kept connection serves only after a clean "errno=0": after a refusal the device may have
// left the rest of the request unread, so that connection is closed and the next call makes a
// fresh one, which is kept once it ends cleanly.
TEST_F(DeviceClientTest, ConnectionAfterAnErrorReplyIsDroppedNotKept) {
  FakeDevice device(dir_, "wgkeep2", {"errno=-22\n\n", "errno=-22\n\n", "errno=0\n\n"},
                    FakeDevice::Mode::Serve);
  DeviceSettings add;
  add.Peers.push_back({keyOf(0x11), false, {}});
  boost::asio::io_context io(1);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Status st = configureOn(io, "wgkeep2", add);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "wireguard: set device failed: errno 22 (invalid argument)");
  }
  EXPECT_TRUE(device.waitClosedByClient(2));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Status st = configureOn(io, "wgkeep2", add);
    EXPECT_TRUE(st.has_value()) << st.error().text;
  }
  EXPECT_EQ(device.connections(), 3);
  EXPECT_EQ(device.requests().size(), 5u);
}

// The header query parses a dump only up to its first peer, but reads the rest and drops it: a
// daemon whose write is cut off logs a broken pipe each time. A device without peers is read to
// its end, with its errno.
TEST_F(DeviceClientTest, HeaderQueryParsesOnlyTheDeviceLines) {
  constexpr int kPeers = 50'000;
  std::string dump = "private_key=" + hexOf(0x01) + "\nlisten_port=51820\nfwmark=0\n";
  for (int i = 0; i < kPeers; ++i) {
    dump += "public_key=" + hexOf(static_cast<std::uint8_t>(i)) +
            "\nprotocol_version=1\nallowed_ip=10.0.0.1/32\nrx_bytes=1\ntx_bytes=2\n";
  }
  dump += "errno=0\n\n";
  {
    FakeDevice device(dir_, "wghdr0", dump);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto header = client_.queryDeviceHeader("wghdr0");
      ASSERT_TRUE(header.has_value()) << header.error().text;
      EXPECT_EQ(header->PrivateKey, keyOf(0x01));
      EXPECT_EQ(header->ListenPort, 51820);
    }
    // Each blocking call has a connection of its own, read to the end of its dump.
    EXPECT_EQ(device.requests(), (std::vector<std::string>{"get=1\n\n", "get=1\n\n"}));
    EXPECT_EQ(device.connections(), 2);
    EXPECT_EQ(device.sent(), 2 * dump.size()) << "a header query cut a dump short";
  }
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::int64_t> wantPort;
    std::string wantError;
  };
  const Case cases[] = {
      {"no peers", "listen_port=7\nerrno=0\n\n", 7, ""},
      {"no port, first line a peer", "public_key=" + hexOf(2) + "\nerrno=0\n\n", std::nullopt, ""},
      {"refused", "errno=-5\n\n", std::nullopt,
       "wireguard: get device failed: errno 5 (input/output error)"},
      {"closed without a word", "", std::nullopt,
       "wireguard: get device failed: reply without errno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device(dir_, "wghdr1", c.reply);
    auto header = client_.queryDeviceHeader("wghdr1");
    if (c.wantError.empty()) {
      ASSERT_TRUE(header.has_value()) << header.error().text;
      EXPECT_EQ(header->ListenPort, c.wantPort);
      EXPECT_FALSE(header->PrivateKey.has_value());
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().text, c.wantError);
    }
  }
}

// Backends that answer from a script and count their calls; a success says which one gave it.
class ScriptedBackends {
 public:
  enum Side { kUserspace, kKernel };

  bool socketExists = true;
  std::optional<Error> userspaceFails;
  std::optional<Error> kernelFails;

  DeviceBackends backends() {
    DeviceBackends b;
    b.userspaceSocketExists = [this](const std::string&) { return socketExists; };
    b.userspaceSocketExistsOn = [this](const std::string&, const boost::asio::any_io_executor&) {
      return socketExists;
    };
    b.userspaceQuery = [this](const std::string&) { return answer<DeviceState>(kUserspace); };
    b.userspaceConfigure = [this](const std::string&, const DeviceSettings&) {
      return answer<void>(kUserspace);
    };
    b.userspaceQueryHeader = [this](const std::string&) {
      return answer<DeviceHeader>(kUserspace);
    };
    b.userspaceQueryAsync = [this](const std::string&, const boost::asio::any_io_executor& ex,
                                   std::function<void(Result<DeviceState>)> done) {
      boost::asio::post(ex, [this, done] { done(answer<DeviceState>(kUserspace)); });
    };
    b.userspaceConfigureAsync = [this](const std::string&, const DeviceSettings&,
                                       const boost::asio::any_io_executor& ex,
                                       std::function<void(Status)> done) {
      boost::asio::post(ex, [this, done] { done(answer<void>(kUserspace)); });
    };
    b.kernelQuery = [this](const std::string&) { return answer<DeviceState>(kKernel); };
    b.kernelConfigure = [this](const std::string&, const DeviceSettings&) {
      return answer<void>(kKernel);
    };
    b.kernelQueryHeader = [this](const std::string&) { return answer<DeviceHeader>(kKernel); };
    return b;
  }

  int calls(Side side) const { return calls_[side]; }

  // "answered by userspace", "answered by kernel", or the error's text and code.
  template <class T>
  std::string outcome(const Result<T>& result) {
    if (!result) return result.error().text + " (" + std::to_string(result.error().code) + ")";
    std::lock_guard lock(mutex_);
    return "answered by " + answeredBy_;
  }

 private:
  template <class T>
  Result<T> answer(Side side) {
    ++calls_[side];
    const std::optional<Error>& fails = side == kUserspace ? userspaceFails : kernelFails;
    if (fails) return tl::unexpected(*fails);
    std::lock_guard lock(mutex_);
    answeredBy_ = side == kUserspace ? "userspace" : "kernel";
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return T{};
    }
  }

  std::atomic<int> calls_[2] = {0, 0};
  std::mutex mutex_;
  std::string answeredBy_;
};

// The dispatch rule, in every form: a socket first, a stale one (ENODEV) giving way to the
// kernel, and the userspace answer, which may say why, when the kernel has no device either.
TEST(DeviceDispatch, StaleUserspaceSocketGivesWayToTheKernel) {
  const Error stale{"wireguard device wg0: no such device", ENODEV};
  const Error staleWhy{
      "wireguard device wg0: no such device (socket diagnostics unavailable: protocol not "
      "supported; cannot get the credentials of its daemon: no such process)",
      ENODEV};
  const Error noLink{"no such device", ENODEV};
  const Error noModule{"wireguard generic netlink family unavailable", EOPNOTSUPP};
  struct Case {
    std::string name;
    bool socket;
    std::optional<Error> userspace;
    std::optional<Error> kernel;
    std::string want;
    int userspaceCalls;
    int kernelCalls;
  };
  const Case cases[] = {
      {"userspace answers", true, std::nullopt, std::nullopt, "answered by userspace", 1, 0},
      {"stale socket, the kernel has it", true, stale, std::nullopt, "answered by kernel", 1, 1},
      {"stale socket, no link either", true, staleWhy, noLink, staleWhy.text + " (19)", 1, 1},
      {"stale socket, no module either", true, staleWhy, noModule, staleWhy.text + " (19)", 1, 1},
      {"stale socket, the kernel refuses", true, stale, Error{"operation not permitted", EPERM},
       "operation not permitted (1)", 1, 1},
      {"userspace fails otherwise", true, Error{"wireguard: failed to read from x: timed out", 110},
       std::nullopt, "wireguard: failed to read from x: timed out (110)", 1, 0},
      {"no socket, the kernel has it", false, std::nullopt, std::nullopt, "answered by kernel", 0,
       1},
      {"no socket, no link", false, std::nullopt, noLink,
       "wireguard device wg0: no such device (19)", 0, 1},
      {"no socket, no module", false, std::nullopt, noModule,
       "wireguard device wg0: no such device (19)", 0, 1},
  };
  enum class Form { Query, Configure, Header, QueryAsync, ConfigureAsync };
  const std::pair<Form, const char*> forms[] = {{Form::Query, "query"},
                                                {Form::Configure, "configure"},
                                                {Form::Header, "header"},
                                                {Form::QueryAsync, "async query"},
                                                {Form::ConfigureAsync, "async configure"}};
  for (const Case& c : cases) {
    for (const auto& [form, formName] : forms) {
      SCOPED_TRACE(c.name + ", " + formName);
      ScriptedBackends scripted;
      scripted.socketExists = c.socket;
      scripted.userspaceFails = c.userspace;
      scripted.kernelFails = c.kernel;
      DeviceClient client = makeDeviceClient(scripted.backends());
      boost::asio::io_context io(1);
      std::string got;
      switch (form) {
        case Form::Query:
          got = scripted.outcome(client.queryDevice("wg0"));
          break;
        case Form::Configure:
          got = scripted.outcome(client.configureDevice("wg0", DeviceSettings{}));
          break;
        case Form::Header:
          got = scripted.outcome(client.queryDeviceHeader("wg0"));
          break;
        case Form::QueryAsync:
          client.queryDeviceAsync("wg0", io.get_executor(),
                                  [&](Result<DeviceState> r) { got = scripted.outcome(r); });
          io.run();
          break;
        case Form::ConfigureAsync:
          client.configureDeviceAsync("wg0", DeviceSettings{}, io.get_executor(),
                                      [&](Status st) { got = scripted.outcome(st); });
          io.run();
          break;
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(scripted.calls(ScriptedBackends::kUserspace), c.userspaceCalls);
      EXPECT_EQ(scripted.calls(ScriptedBackends::kKernel), c.kernelCalls);
    }
  }
}

// The kernel threads' queue is bounded: a call beyond it fails at once, and a call that waited
// past its deadline is answered "timed out" and never runs, so a stalled kernel is asked
// nothing that no one waits for any more.
TEST(DeviceDispatch, KernelCallsBeyondTheQueueOrTheirDeadlineDoNotRun) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> started{0};
  DeviceBackends backends;
  backends.userspaceSocketExistsOn = [](const std::string&, const boost::asio::any_io_executor&) {
    return false;
  };
  backends.kernelQuery = [&](const std::string&) -> Result<DeviceState> {
    ++started;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    return DeviceState{};
  };
  KernelCallLimits limits;
  limits.threads = 1;
  limits.queued = 2;
  limits.deadline = std::chrono::milliseconds(200);
  DeviceClient client = makeDeviceClient(backends, limits);

  boost::asio::io_context io(1);
  std::vector<std::pair<int, Result<DeviceState>>> results;  // call, outcome, in their order
  auto query = [&](int call) {
    client.queryDeviceAsync("wg0", io.get_executor(), [&results, call](Result<DeviceState> r) {
      results.emplace_back(call, std::move(r));
    });
  };
  query(0);  // runs, and stalls its thread
  while (started == 0) std::this_thread::yield();
  query(1);  // waits
  query(2);  // waits
  bool answeredInline = false;
  query(3);  // finds the queue full
  answeredInline = !results.empty();
  io.run();
  EXPECT_FALSE(answeredInline) << "completed inside the caller's own call";
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].first, 3) << "the refusal did not come at once";
  ASSERT_FALSE(results[0].second.has_value());
  EXPECT_EQ(results[0].second.error().text, "wireguard device wg0: netlink busy");
  EXPECT_EQ(results[0].second.error().code, EBUSY);
  for (std::size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].first);
    ASSERT_FALSE(results[i].second.has_value());
    EXPECT_EQ(results[i].second.error().text, "wireguard device wg0: netlink call timed out");
    EXPECT_EQ(results[i].second.error().code, ETIMEDOUT);
  }

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Room for the thread to take up the two that waited, before a new call would clear them
  // from the queue; and one thread takes calls in order, so once the new one has run, the two
  // are behind it either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  results.clear();
  io.restart();
  query(4);
  io.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].second.has_value()) << results[0].second.error().text;
  EXPECT_EQ(started, 2) << "a call that had outlived its deadline ran";
}

}  // namespace
}  // namespace wgk
