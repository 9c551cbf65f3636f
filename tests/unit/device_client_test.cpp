#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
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
      : path_(dir / (name + ".sock")), reply_(std::move(reply)), mode_(mode) {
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
        ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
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
      ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }

  fs::path path_;
  std::string reply_;
  Mode mode_;
  int listener_ = -1;
  std::atomic<int> current_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<int> accepted_{0};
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

}  // namespace
}  // namespace wgk
