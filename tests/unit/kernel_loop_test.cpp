// The kernel's calls on an event loop, against a fake kernel: the far end of a socketpair that a
// thread of the test's own answers by a script.

#include "device/kernel_loop.hpp"

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "device/client.hpp"
#include "fake_kernel.hpp"
#include "netlink_bytes.hpp"

namespace wgk {
namespace {

using namespace netlink_bytes;
using namespace std::chrono_literals;

constexpr std::uint16_t kFamily = 0x1234;

Bytes ack(std::uint32_t seq, int error = 0) {
  return errorReply(seq, error);
}
Bytes familyReply(std::uint32_t seq) {
  return genl(GENL_ID_CTRL, NLM_F_MULTI, seq, CTRL_CMD_NEWFAMILY,
              attr(CTRL_ATTR_FAMILY_ID, u16(kFamily)));
}
// A dump message with one peer whose key is all `keyByte`, and the dump's end.
Bytes peerMessage(std::uint32_t seq, std::uint8_t keyByte) {
  Bytes peer = attr(WGPEER_A_PUBLIC_KEY, Bytes(32, keyByte));
  return genl(kFamily, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
              attr(WGDEVICE_A_PEERS | NLA_F_NESTED, attr(NLA_F_NESTED, peer)));
}

using Request = FakeKernel::Request;

KernelLoopOptions options(FakeKernel& kernel, std::chrono::milliseconds deadline) {
  KernelLoopOptions o;
  o.deadline = deadline;
  o.open = kernel.opener();
  return o;
}

// What a well-behaved kernel says: the family, an ACK for a change, a one-peer dump.
FakeKernel::Reply kernelLike(const Request& r) {
  if (r.type == GENL_ID_CTRL) return {{familyReply(r.seq), ack(r.seq)}};
  if (r.ifname == "missing") return {{ack(r.seq, -ENODEV)}};
  return {{ack(r.seq)}};
}

DeviceSettings onePeer(std::uint8_t keyByte) {
  DeviceSettings settings;
  PeerChange change;
  std::memset(change.PublicKey.bytes.data(), keyByte, 32);
  settings.Peers.push_back(change);
  return settings;
}

// Runs the loop until `done` or a few seconds have passed.
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) io.run_for(5ms);
}

TEST(KernelLoop, OneSocketPerLoopWithTheFamilyResolvedOnceAndRequestsNumberedInTurn) {
  FakeKernel fake([](const Request& r) -> FakeKernel::Reply {
    if (r.type == kFamily && r.ifname == "wg-dump") {
      // A dump over two datagrams, the second one later.
      return {{peerMessage(r.seq, 7), doneReply(r.seq)}, 10ms};
    }
    return kernelLike(r);
  });
  KernelLoopCalls calls(options(fake, 2000ms));
  boost::asio::io_context a(1), b(1);
  std::vector<Status> results;
  std::optional<Result<DeviceState>> dumped;
  // Each call starts when the one before has answered, as one connection's requests do.
  std::function<void(int)> next = [&](int i) {
    if (i == 3) {
      return calls.query("wg-dump", a.get_executor(), [&](Result<DeviceState> r) { dumped = r; });
    }
    calls.configure("wg0", onePeer(std::uint8_t(i)), a.get_executor(), [&, i](Status st) {
      results.push_back(st);
      next(i + 1);
    });
  };
  next(0);
  runUntil(a, [&] { return dumped.has_value(); });
  calls.configure("wg0", onePeer(9), b.get_executor(), [&](Status st) { results.push_back(st); });
  runUntil(b, [&] { return results.size() == 4; });

  ASSERT_EQ(results.size(), 4u);
  for (const Status& st : results) EXPECT_TRUE(st) << st.error().text;
  ASSERT_TRUE(dumped.has_value());
  ASSERT_TRUE(dumped->has_value()) << dumped->error().text;
  ASSERT_EQ((*dumped)->Peers.size(), 1u);
  EXPECT_EQ((*dumped)->Peers[0].PublicKey.bytes[0], 7);

  EXPECT_EQ(fake.opened(), 2) << "one socket per loop";
  const std::vector<Request> requests = fake.requests();
  ASSERT_EQ(requests.size(), 7u);  // per loop: the family once, then the calls
  const std::vector<std::uint16_t> wantTypes = {GENL_ID_CTRL, kFamily,      kFamily, kFamily,
                                                kFamily,      GENL_ID_CTRL, kFamily};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].type, wantTypes[i]);
    EXPECT_EQ(requests[i].socket, i < 5 ? 0 : 1);
    // Numbered from 1 on each socket, one number per request.
    EXPECT_EQ(requests[i].seq, i < 5 ? i + 1 : i - 4);
  }
}

// Replies to other numbers (late ones, to a call that ended early) are skipped, and a kernel
// refusal reaches the caller with its errno and ends only its own call.
TEST(KernelLoop, RepliesAreMatchedBySequenceNumber) {
  FakeKernel fake([](const Request& r) -> FakeKernel::Reply {
    if (r.type == GENL_ID_CTRL) return kernelLike(r);
    if (r.ifname == "missing") return {{ack(r.seq, -ENODEV)}};
    // Stale replies first, in a datagram of their own and before the answer in the next.
    Bytes both = ack(r.seq + 7, -EPERM);
    Bytes mine = ack(r.seq);
    both.insert(both.end(), mine.begin(), mine.end());
    return {{ack(r.seq - 1, -EIO), both}};
  });
  KernelLoopCalls calls(options(fake, 2000ms));
  boost::asio::io_context io(1);
  struct Case {
    std::string name;
    std::string device;
    std::string wantError;
    int wantCode;
  };
  const Case cases[] = {
      {"answered after stale replies", "wg0", "", 0},
      {"refused by the kernel", "missing", "no such device", ENODEV},
      {"answered after a refusal on the same socket", "wg0", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Status> got;
    calls.configure(c.device, onePeer(1), io.get_executor(), [&](Status st) { got = st; });
    runUntil(io, [&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value());
    if (c.wantError.empty()) {
      EXPECT_TRUE(*got) << got->error().text;
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, c.wantError);
      EXPECT_EQ(got->error().code, c.wantCode);
    }
  }
  EXPECT_EQ(fake.opened(), 1);
}

// A kernel that does not answer: the call ends "timed out" at its deadline while the loop goes
// on with everything else, kernel calls included (on a socket of their own), and its socket goes
// with it, the late reply with it.
TEST(KernelLoop, ACallPastItsDeadlineTimesOutAndTheLoopServesOthers) {
  FakeKernel fake([](const Request& r) -> FakeKernel::Reply {
    if (r.ifname == "stalled") return {{ack(r.seq)}, 400ms};  // long after the deadline
    return kernelLike(r);
  });
  DeviceBackends backends;
  backends.userspaceSocketExistsOn = [](const std::string&, const boost::asio::any_io_executor&) {
    return false;
  };
  KernelLoopCalls calls(options(fake, 200ms));
  backends.kernelRunsOn = KernelLoopCalls::runsOn;
  backends.kernelConfigureAsync = [calls](const std::string& name, const DeviceSettings& s,
                                          const boost::asio::any_io_executor& ex,
                                          std::function<void(Status)> done) {
    calls.configure(name, s, ex, std::move(done));
  };
  DeviceClient client = makeDeviceClient(backends);

  boost::asio::io_context io(1);
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::optional<Status> stalled, other;
  Clock::duration stalledAfter{}, otherAfter{};
  client.configureDeviceAsync("stalled", onePeer(1), io.get_executor(), [&](Status st) {
    stalled = st;
    stalledAfter = Clock::now() - started;
  });
  // Something else the loop serves meanwhile: a tick every 10 ms, and another kernel call.
  int ticks = 0;
  boost::asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(10ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec || stalled) return;
      if (++ticks == 5) {
        client.configureDeviceAsync("wg0", onePeer(2), io.get_executor(), [&](Status st) {
          other = st;
          otherAfter = Clock::now() - started;
        });
      }
      arm();
    });
  };
  arm();
  runUntil(io, [&] { return stalled && other; });

  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(*stalled);
  EXPECT_EQ(stalled->error().text, "wireguard device stalled: netlink call timed out");
  EXPECT_EQ(stalled->error().code, ETIMEDOUT);
  EXPECT_GE(stalledAfter, 200ms);
  EXPECT_LT(stalledAfter, 390ms);
  EXPECT_GE(ticks, 10) << "the loop stopped serving while the kernel call waited";
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(*other) << other->error().text;
  EXPECT_LT(otherAfter, stalledAfter) << "a call waited behind the stalled one";
  EXPECT_EQ(fake.opened(), 2);

  // The late reply finds no socket; the loop's next call is served on the one kept.
  std::this_thread::sleep_for(300ms);
  std::optional<Status> last;
  client.configureDeviceAsync("wg0", onePeer(3), io.get_executor(), [&](Status st) { last = st; });
  runUntil(io, [&] { return last.has_value(); });
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last) << last->error().text;
  EXPECT_EQ(fake.opened(), 2);
}

// The kernel does a request's work inside send(), in the loop's own thread, waiting for its
// locks there. While one loop is held up that way, the others leave their calls to the client's
// threads, and take them up again once it is out.
TEST(KernelLoop, WhileALoopIsHeldUpInTheKernelOtherLoopsUseTheThreads) {
  // A socket whose send() blocks, as it does while the kernel waits for a lock: the far end's
  // queue is full and the near end blocking.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd farEnd(pair[1]);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  const std::uint8_t filler[16] = {};
  while (::send(pair[0], filler, sizeof filler, 0) > 0) {
  }
  ::fcntl(pair[0], F_SETFL, 0);
  KernelLoopOptions stuckOptions;
  stuckOptions.deadline = 100ms;
  stuckOptions.open = [fd = pair[0]]() -> Result<UniqueFd> { return UniqueFd(fd); };
  KernelLoopCalls stuck(stuckOptions);

  FakeKernel fake(kernelLike);
  KernelLoopCalls calls(options(fake, 2000ms));
  std::atomic<int> threaded{0};
  DeviceBackends b;
  b.userspaceSocketExistsOn = [](const std::string&, const boost::asio::any_io_executor&) {
    return false;
  };
  b.kernelConfigure = [&](const std::string&, const DeviceSettings&) -> Status {
    ++threaded;
    return ok();
  };
  b.kernelRunsOn = KernelLoopCalls::runsOn;
  b.kernelConfigureAsync = [calls](const std::string& name, const DeviceSettings& s,
                                   const boost::asio::any_io_executor& ex,
                                   std::function<void(Status)> done) {
    calls.configure(name, s, ex, std::move(done));
  };
  DeviceClient client = makeDeviceClient(b);

  boost::asio::io_context held(1), other(1);
  std::optional<Status> heldResult;
  stuck.configure("wg0", onePeer(1), held.get_executor(), [&](Status st) { heldResult = st; });
  std::thread heldThread([&] { held.run(); });  // blocks in send()
  std::this_thread::sleep_for(60ms);

  auto change = [&](std::uint8_t key) {
    std::optional<Status> got;
    client.configureDeviceAsync("wg0", onePeer(key), other.get_executor(),
                                [&](Status st) { got = st; });
    runUntil(other, [&] { return got.has_value(); });
    return got;
  };
  auto whileHeld = change(2);
  ASSERT_TRUE(whileHeld.has_value());
  EXPECT_TRUE(*whileHeld) << whileHeld->error().text;
  EXPECT_EQ(threaded, 1) << "the call did not go to the client's threads";
  EXPECT_EQ(fake.opened(), 0);

  std::this_thread::sleep_for(100ms);  // past the held call's deadline
  // Out of the kernel, past its deadline: the held call, answered, says "timed out". The test
  // is its kernel now: the family's request, then the change's.
  for (int answered = 0; answered < 2;) {
    pollfd p{farEnd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no request came";
    std::uint8_t got[4096];
    const ssize_t n = ::recv(farEnd.get(), got, sizeof got, 0);
    if (n == sizeof filler) continue;
    ASSERT_GE(n, static_cast<ssize_t>(sizeof(nlmsghdr)));
    nlmsghdr header;
    std::memcpy(&header, got, sizeof header);
    for (const Bytes& datagram :
         kernelLike(Request{header.nlmsg_type, header.nlmsg_seq, 0, {}}).datagrams) {
      ::send(farEnd.get(), datagram.data(), datagram.size(), 0);
    }
    ++answered;
  }
  heldThread.join();
  ASSERT_TRUE(heldResult.has_value());
  ASSERT_FALSE(*heldResult);
  EXPECT_EQ(heldResult->error().text, "wireguard device wg0: netlink call timed out");

  auto after = change(3);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after) << after->error().text;
  EXPECT_EQ(threaded, 1) << "the loop did not take its calls up again";
  EXPECT_EQ(fake.opened(), 1);
}

// The device's mechanism is looked for once per loop; a kernel failure makes the loop look
// again, and a device gone from the kernel is then asked for where its socket now is.
TEST(KernelLoop, ALoopLooksForTheUserspaceSocketOnlyUntilTheKernelHasAnswered) {
  struct Script {
    bool socket = false;
    std::optional<Error> kernelFails;
    int looks = 0, kernelCalls = 0, userspaceCalls = 0;
  } script;
  DeviceBackends b;
  b.userspaceSocketExistsOn = [&](const std::string&, const boost::asio::any_io_executor&) {
    ++script.looks;
    return script.socket;
  };
  b.userspaceConfigureAsync = [&](const std::string&, const DeviceSettings&,
                                  const boost::asio::any_io_executor& ex,
                                  std::function<void(Status)> done) {
    ++script.userspaceCalls;
    boost::asio::post(ex, [done] { done(ok()); });
  };
  b.kernelRunsOn = KernelLoopCalls::runsOn;
  b.kernelConfigureAsync = [&](const std::string&, const DeviceSettings&,
                               const boost::asio::any_io_executor& ex,
                               std::function<void(Status)> done) {
    ++script.kernelCalls;
    Status st = script.kernelFails ? Status(tl::unexpected(*script.kernelFails)) : ok();
    boost::asio::post(ex, [done, st] { done(st); });
  };
  DeviceClient client = makeDeviceClient(b);
  boost::asio::io_context io(1), other(1);

  struct Step {
    std::string name;
    boost::asio::io_context* loop;
    bool socket;
    std::optional<Error> kernelFails;
    std::string want;                        // "ok" or the error's text
    int looks, kernelCalls, userspaceCalls;  // this step's own
  };
  const Error gone{"no such device", ENODEV};
  const Error refused{"address already in use", EADDRINUSE};
  const Step steps[] = {
      {"first call looks", &io, false, {}, "ok", 1, 1, 0},
      {"the kernel answered: no look", &io, false, {}, "ok", 0, 1, 0},
      {"another loop looks for itself", &other, false, {}, "ok", 1, 1, 0},
      {"a refusal is the outcome and ends what the loop knew", &io, false, refused, refused.text, 0,
       1, 0},
      {"so the loop looks again", &io, false, {}, "ok", 1, 1, 0},
      {"gone from the kernel, no socket: the kernel's answer, asked once", &io, false, gone,
       "wireguard device wg0: no such device", 1, 1, 0},
      {"looks again, finds nothing again", &io, false, gone, "wireguard device wg0: no such device",
       1, 1, 0},
      {"a userspace device of the name", &io, true, {}, "ok", 1, 0, 1},
      {"and it stays userspace", &io, true, {}, "ok", 1, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    script.socket = s.socket;
    script.kernelFails = s.kernelFails;
    const Script before = script;
    std::optional<Status> got;
    client.configureDeviceAsync("wg0", onePeer(1), s.loop->get_executor(),
                                [&](Status st) { got = st; });
    runUntil(*s.loop, [&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got ? "ok" : got->error().text, s.want);
    EXPECT_EQ(script.looks - before.looks, s.looks);
    EXPECT_EQ(script.kernelCalls - before.kernelCalls, s.kernelCalls);
    EXPECT_EQ(script.userspaceCalls - before.userspaceCalls, s.userspaceCalls);
  }

  // Known in the kernel, then gone from it while a userspace device took the name: asked there
  // in the same call.
  script = Script{};
  std::optional<Status> got;
  client.configureDeviceAsync("wg1", onePeer(1), io.get_executor(), [&](Status st) { got = st; });
  runUntil(io, [&] { return got.has_value(); });
  script.socket = true;
  script.kernelFails = gone;
  got.reset();
  client.configureDeviceAsync("wg1", onePeer(1), io.get_executor(), [&](Status st) { got = st; });
  runUntil(io, [&] { return got.has_value(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got) << got->error().text;
  EXPECT_EQ(script.kernelCalls, 2);
  EXPECT_EQ(script.userspaceCalls, 1);
}

// A strand's calls are not the loop's to make: they go to the client's threads, which run the
// blocking form.
TEST(KernelLoop, AStrandsCallsGoToTheClientsThreads) {
  FakeKernel fake(kernelLike);
  KernelLoopCalls calls(options(fake, 2000ms));
  std::atomic<int> blocking{0};
  DeviceBackends b;
  b.userspaceSocketExistsOn = [](const std::string&, const boost::asio::any_io_executor&) {
    return false;
  };
  b.kernelConfigure = [&](const std::string&, const DeviceSettings&) -> Status {
    ++blocking;
    return ok();
  };
  b.kernelRunsOn = KernelLoopCalls::runsOn;
  b.kernelConfigureAsync = [calls](const std::string& name, const DeviceSettings& s,
                                   const boost::asio::any_io_executor& ex,
                                   std::function<void(Status)> done) {
    calls.configure(name, s, ex, std::move(done));
  };
  DeviceClient client = makeDeviceClient(b);
  boost::asio::io_context io(1);
  auto strand = boost::asio::make_strand(io);
  std::vector<Status> got;
  client.configureDeviceAsync("wg0", onePeer(1), strand, [&](Status st) { got.push_back(st); });
  client.configureDeviceAsync("wg0", onePeer(2), io.get_executor(),
                              [&](Status st) { got.push_back(st); });
  runUntil(io, [&] { return got.size() == 2; });
  ASSERT_EQ(got.size(), 2u);
  for (const Status& st : got) EXPECT_TRUE(st) << st.error().text;
  EXPECT_EQ(blocking, 1);
  EXPECT_EQ(fake.opened(), 1);
}

}  // namespace
}  // namespace wgk
