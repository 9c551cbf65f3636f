/*
 * Runs interface provisioning against a fake host, and the userspace fallback with real shell
 * scripts as well. A test binds an agent to one interface name, makes a provisioning call, then
 * compares the returned error, the captured log and the state left on the host. Failures are
 * injected by operation and call number, so the tables also fix the order in which the host is
 * called. The fallback tests share a fixture whose fake device shows up only after a script has
 * made a marker file.
 */
#include "agent/provision.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/userspace_fallback.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

using fake::FakeHost;
using fake::Op;

// Agents are bound to this name, and the scripts receive it as their first argument. Expected
// messages and labels spell it out, so changing it here alone breaks them.
const std::string kIf = "wgt0";

// Passes every check made before creation, so a test that changes one field knows which one caused
// the outcome.
WgConfig goodConfig() {
  WgConfig config;
  config.PrivateKey = keyToString(fake::testKey(7));
  config.ListenPort = 51820;
  config.IpAddress = "10.8.0.1/24";
  return config;
}

// Log of a full success with goodConfig, in order. The failure table takes a prefix of it: 1 means
// only the creation was logged, 2 means the address was assigned as well.
const std::vector<std::string> kCreatedLog = {
    "Created WireGuard interface wgt0",
    "Assigned IP address 10.8.0.1/24 to interface wgt0",
    "WireGuard interface wgt0 created and configured",
};

TEST(EnsureWireguardInterface, CreatesAddressesKeysAndRaisesAFreshInterface) {
  FakeHost host;
  fake::TestAgent agent(host, kIf);
  fake::CapturedLog log;

  WgConfig config = goodConfig();
  // The word after the space is the address label, which has to begin with the interface name. The
  // log repeats the whole field, label included.
  config.IpAddress = "10.8.0.1/24 wgt0:a";
  ASSERT_TRUE(ensureWireguardInterface(agent, config));

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Created WireGuard interface wgt0",
                                "Assigned IP address 10.8.0.1/24 wgt0:a to interface wgt0",
                                "WireGuard interface wgt0 created and configured",
                            }));
  fake::FakeLink link = host.link(kIf);
  EXPECT_TRUE(link.up);
  ASSERT_EQ(link.addresses.size(), 1u);
  // The host part stays: the interface gets exactly the address written.
  EXPECT_EQ(link.addresses[0].prefix, *parseCIDR("10.8.0.1/24"));
  EXPECT_EQ(link.addresses[0].label, "wgt0:a");
  std::vector<fake::ConfigureCall> calls = host.configureCalls();
  // Key and port travel together in a single configure call, with no peers in it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].settings.PrivateKey, fake::testKey(7));
  EXPECT_EQ(calls[0].settings.ListenPort, 51820);
  EXPECT_TRUE(calls[0].settings.Peers.empty());
}

// Zero is the low end of the accepted range 0-65535, so it must pass the port check rather than
// count as a missing value.
TEST(EnsureWireguardInterface, PortZeroIsStillSent) {
  FakeHost host;
  fake::TestAgent agent(host, kIf);
  fake::CapturedLog log;
  WgConfig config = goodConfig();
  config.ListenPort = 0;
  ASSERT_TRUE(ensureWireguardInterface(agent, config));
  EXPECT_EQ(host.device(kIf).ListenPort, 0);
}

TEST(EnsureWireguardInterface, LeavesAnExistingInterfaceAloneWhateverTheConfigurationSays) {
  FakeHost host;
  host.addDevice(kIf);
  fake::TestAgent agent(host, kIf);
  fake::CapturedLog log;

  // Both values would be refused if they were read, so success shows that the lookup of an
  // existing interface comes before any check of the configuration.
  WgConfig config;
  config.PrivateKey = "not a key";
  config.IpAddress = "garbage";
  ASSERT_TRUE(ensureWireguardInterface(agent, config));

  EXPECT_EQ(log.messages(), std::vector<std::string>{"WireGuard interface wgt0 already exists"});
  // The raw text has 20 characters ahead of the message. Skipping them leaves the message and its
  // closing newline to compare.
  EXPECT_EQ(log.text().substr(20), "WireGuard interface wgt0 already exists\n");
  EXPECT_FALSE(host.link(kIf).up);
  EXPECT_TRUE(host.link(kIf).addresses.empty());
  EXPECT_EQ(host.callCount(Op::ConfigureDevice), 0);
  EXPECT_EQ(host.callCount(Op::AddAddress), 0);
}

// A failure at each step, and what is logged and left behind up to it.
TEST(EnsureWireguardInterface, FailureAtEachStep) {
  const Error denied{"operation not permitted", EPERM};
  // The nth call of op fails, counted from 1 for each operation separately.
  struct Case {
    std::string name;
    Op op;
    int nth;
    Error error;
    std::string wantError;
    // True when the error comes back exactly as wantError, false when it gains the general heading
    // in front.
    bool wantFatal;
    size_t wantLogLines;  // how many of kCreatedLog come before the failure
    bool wantLink;
  };
  // Rows follow the order of the steps. LinkByName is called three times on the way: 1 asks
  // whether the interface exists, 2 precedes the address and 3 precedes bringing it up. Adding or
  // removing a lookup shifts these numbers. Only the failed device query replaces the injected
  // text with its own; the other rows keep it at the end of the message.
  const std::vector<Case> cases = {
      {"lookup refused", Op::LinkByName, 1, denied,
       "Error checking for WireGuard interface: operation not permitted", true, 0, false},
      {"link refused", Op::AddWireguardLink, 1, denied,
       "Failed to create WireGuard interface: operation not permitted", true, 0, false},
      {"link gone before address", Op::LinkByName, 2, Error{"no such device", ENODEV},
       "Failed to assign IP address: failed to get interface: no such device", true, 1, true},
      {"address refused", Op::AddAddress, 1, Error{"file exists", EEXIST},
       "Failed to assign IP address: file exists", true, 1, true},
      {"device query fails", Op::QueryDevice, 1, Error{"no such file or directory", ENOENT},
       "interface wgt0 does not exist", false, 2, true},
      {"configure refused", Op::ConfigureDevice, 1, denied,
       "failed to configure WireGuard device: operation not permitted", false, 2, true},
      {"link gone before up", Op::LinkByName, 3, Error{"no such device", ENODEV},
       "failed to get interface: no such device", false, 2, true},
      {"up refused", Op::SetLinkUp, 1, denied,
       "failed to bring up interface: operation not permitted", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.failOn(c.op, c.nth, c.error);
    fake::TestAgent agent(host, kIf);
    fake::CapturedLog log;

    Status got = ensureWireguardInterface(agent, goodConfig());

    ASSERT_FALSE(got);
    // The stage's own words, or the general heading main once added to every other failure.
    EXPECT_EQ(got.error().text,
              c.wantFatal ? c.wantError : "Failed to ensure WireGuard interface: " + c.wantError);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>(kCreatedLog.begin(), kCreatedLog.begin() + c.wantLogLines));
    // A link that was created stays after a later failure; nothing is rolled back.
    EXPECT_EQ(host.hasLink(kIf), c.wantLink);
    // Bringing the link up is the last step, so whichever step failed, a link left behind is still
    // down.
    if (c.wantLink) {
      EXPECT_FALSE(host.link(kIf).up);
    }
  }
}

// What can be checked before the kernel is asked is checked first, so a bad configuration
// leaves no half-made interface behind for the next start to take as configured.
TEST(EnsureWireguardInterface, BadAddressKeyOrPortFailsBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    std::string ipAddress;
    std::string privateKey;
    std::string wantError;
    bool wantFatal;
    // Wide enough to carry 70000 and -1 unchanged to the range check; in 16 bits 70000 would wrap
    // to 4464 and pass. It stands last with a default so that most rows can leave it out.
    std::int64_t listenPort = 51820;
  };
  const std::string goodKey = keyToString(fake::testKey(7));
  // The texts for bad keys are built from parseKey itself, so only the heading is fixed here and
  // the parser's wording may change freely.
  const std::vector<Case> cases = {
      {"no prefix", "10.8.0.1", goodKey,
       "Failed to assign IP address: failed to parse IP address: invalid CIDR address: 10.8.0.1",
       true},
      {"empty address", "", goodKey,
       "Failed to assign IP address: failed to parse IP address: invalid CIDR address: ", true},
      {"foreign label", "10.8.0.1/24 eth0", goodKey,
       "Failed to assign IP address: label must begin with interface name", true},
      {"empty key", "10.8.0.1/24", "", "failed to parse private key: " + parseKey("").error().text,
       false},
      {"key not base64", "10.8.0.1/24", "not a key!",
       "failed to parse private key: " + parseKey("not a key!").error().text, false},
      {"port out of range", "10.8.0.1/24", goodKey,
       "failed to configure WireGuard device: listen port 70000 out of range 0-65535", false,
       70000},
      {"negative port", "10.8.0.1/24", goodKey,
       "failed to configure WireGuard device: listen port -1 out of range 0-65535", false, -1},
      // The address is reported first, as the steps would meet it.
      {"both bad", "10.8.0.1", "",
       "Failed to assign IP address: failed to parse IP address: invalid CIDR address: 10.8.0.1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    fake::TestAgent agent(host, kIf);
    fake::CapturedLog log;
    WgConfig config = goodConfig();
    config.IpAddress = c.ipAddress;
    config.PrivateKey = c.privateKey;
    config.ListenPort = c.listenPort;

    Status got = ensureWireguardInterface(agent, config);

    ASSERT_FALSE(got);
    // The stage's own words, or the general heading main once added to every other failure.
    EXPECT_EQ(got.error().text,
              c.wantFatal ? c.wantError : "Failed to ensure WireGuard interface: " + c.wantError);
    // The call count shows that creation was never tried. A missing link alone would look the same
    // if the link had been made and removed again.
    EXPECT_EQ(host.callCount(Op::AddWireguardLink), 0);
    EXPECT_FALSE(host.hasLink(kIf));
    EXPECT_TRUE(log.messages().empty());
  }
}

// Called directly, the errors lack the "Failed to assign IP address: " heading that
// ensureWireguardInterface puts before them.
TEST(AssignIPAddress, ParsesAppliesTheLabelRuleAndSends) {
  struct Case {
    std::string name;
    std::string ipAddress;
    std::string wantError;  // empty: success
    std::string wantLabel;
  };
  const std::vector<Case> cases = {
      {"plain", "10.8.0.1/24", "", ""},
      {"ipv6", "fd00::1/64", "", ""},
      {"own label", "10.8.0.1/24 wgt0:x extra parts", "", "wgt0:x"},
      {"label equal to the name", "10.8.0.1/24 wgt0", "", "wgt0"},
      {"foreign label", "10.8.0.1/24 wg", "label must begin with interface name", ""},
      {"trailing garbage", "10.8.0.1/24x",
       "failed to parse IP address: invalid CIDR address: 10.8.0.1/24x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // The link has to exist first, since a missing one is reported before the address is parsed.
    host.addDevice(kIf);
    fake::TestAgent agent(host, kIf);

    Status got = assignIPAddress(agent, c.ipAddress);

    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_EQ(host.link(kIf).addresses.size(), 1u);
      EXPECT_EQ(host.link(kIf).addresses[0].label, c.wantLabel);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
      EXPECT_EQ(host.callCount(Op::AddAddress), 0);
    }
  }
}

TEST(AssignIPAddress, MissingLinkIsReportedBeforeTheAddressIsRead) {
  FakeHost host;
  fake::TestAgent agent(host, kIf);
  // This text would also fail to parse, so getting the link error proves which check runs first.
  Status got = assignIPAddress(agent, "garbage");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "failed to get interface: no such device");
}

// Userspace fallback: real programs, with a fake host whose device "appears" once the program
// has made a marker file named after the interface.
class UserspaceFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = fake::tempPattern("wgk-userspace");
    // mkdtemp writes the final name into the buffer it is given, so dir is copied to the member
    // only afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    // Makes link creation fail with "operation not supported", the one refusal that leads to the
    // fallback.
    host_.kernelWireguard = false;
    // Turns a file made by another process into a device on the fake host: the first host call
    // after the script's touch finds the marker and adds the device. The flag is set before
    // adding, so this happens once per test.
    host_.beforeEachCall = [this] {
      if (!made_ && std::filesystem::exists(dir_ / kIf)) {
        made_ = true;
        host_.addDevice(kIf);
      }
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the path of an executable shell script. The temporary stream is closed at the end of
  // its statement, so the text is on disk before the script is started; Linux refuses to execute a
  // file that is still open for writing.
  std::string script(const std::string& name, const std::string& body) {
    std::filesystem::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::filesystem::path dir_;
  FakeHost host_;
  std::atomic<bool> made_ = false;
};

TEST_F(UserspaceFallback, ADaemonizingProgramMakesTheDeviceAndTheNormalPathFollows) {
  // Exits with status 0 right after making the marker, as a program does that has moved itself to
  // the background. That early exit must count as success.
  std::string program = script("daemon", "touch " + dir_.string() + "/\"$1\"; exit 0");
  fake::ScopedEnv env(kUserspaceImplementationEnv, program);
  fake::TestAgent agent(host_, kIf);
  fake::CapturedLog log;

  ASSERT_TRUE(ensureWireguardInterface(agent, goodConfig()));

  // The start of the program is logged first, then the same three lines as with a kernel
  // interface.
  std::vector<std::string> want = {"Started userspace WireGuard " + program +
                                   " for interface wgt0"};
  want.insert(want.end(), kCreatedLog.begin(), kCreatedLog.end());
  EXPECT_EQ(log.messages(), want);
  EXPECT_TRUE(host_.link(kIf).up);
  EXPECT_EQ(host_.device(kIf).PrivateKey, fake::testKey(7));
}

// The program's output joins our log as stamped lines, and it never sees the API token.
TEST_F(UserspaceFallback, OutputIsRelayedAsLogLinesAndTheTokenIsWithheld) {
  // The shell prints "none" when the variable is unset or empty, so "token=none" shows that the
  // value set in the parent did not reach the program. One line goes to each stream to prove that
  // both are relayed.
  std::string program = script(
      "chatty", "echo \"to stdout\"; echo \"token=${WGKEEPER_API_TOKEN:-none}\" >&2; touch " +
                    dir_.string() + "/\"$1\"");
  fake::ScopedEnv token("WGKEEPER_API_TOKEN", "s3cret-token");
  fake::TestAgent agent(host_, kIf);
  fake::CapturedLog log;

  ASSERT_TRUE(startUserspaceWireGuard(agent, program));

  std::vector<std::string> got;
  // The relayed lines may arrive after the start call has returned, so this polls for up to 200
  // times 10 ms, about two seconds.
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = log.messages();
  }
  // The two streams have no fixed order between them. Sorted, "to stdout" comes before
  // "token=none" because a space sorts before k.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{program + ": to stdout", program + ": token=none"}));
}

TEST_F(UserspaceFallback, AForegroundProgramIsNotWaitedForButReapedWhenItEnds) {
  std::string pidFile = (dir_ / "pid").string();
  // The pid is written before the marker, so it is readable once the device has been seen. With
  // exec, sleep keeps the shell's pid, and the number stays valid for the later checks.
  std::string program = script(
      "foreground", "echo $$ > " + pidFile + "; touch " + dir_.string() + "/\"$1\"; exec sleep 1");
  fake::TestAgent agent(host_, kIf);

  ASSERT_TRUE(startUserspaceWireGuard(agent, program));

  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists. It should still be in its
  // one-second sleep here.
  EXPECT_EQ(::kill(pid, 0), 0) << "waited for the program to end";
  // A zombie still answers kill(pid, 0); only a reaped child is gone.
  bool reaped = false;
  // Allows up to 250 times 20 ms, five seconds, for a program that runs for one.
  for (int i = 0; i < 250 && !reaped; ++i) {
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reaped);
}

TEST_F(UserspaceFallback, Failures) {
  struct Case {
    std::string name;
    std::optional<std::string> program;  // nullopt: variable unset
    std::string wantError;
  };
  // An empty variable counts as unset: in both rows the kernel's own refusal is the error. The
  // bare name false is found through the search path, runs, and fails by its exit status.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "Failed to create WireGuard interface: operation not supported"},
      {"empty", "", "Failed to create WireGuard interface: operation not supported"},
      {"missing program", "/nonexistent/wgk-userspace",
       "Failed to create WireGuard interface: failed to start userspace WireGuard "
       "/nonexistent/wgk-userspace: no such file or directory"},
      {"program fails", "false",
       "Failed to create WireGuard interface: userspace WireGuard false exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ScopedEnv env(kUserspaceImplementationEnv, c.program);
    fake::TestAgent agent(host_, kIf);
    fake::CapturedLog log;

    Status got = ensureWireguardInterface(agent, goodConfig());

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    // The "Started userspace WireGuard" line is logged only after a successful start, so even the
    // program that ran and failed leaves no line.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(host_.hasLink(kIf));
  }
}

TEST_F(UserspaceFallback, OnlyAMissingKernelImplementationStartsTheProgram) {
  std::string program = script("daemon", "touch " + dir_.string() + "/\"$1\"");
  fake::ScopedEnv env(kUserspaceImplementationEnv, program);
  // Here the kernel has WireGuard but denies permission. That refusal must be returned as it is,
  // even though a usable program is configured.
  host_.kernelWireguard = true;
  host_.failOn(Op::AddWireguardLink, 1, Error{"operation not permitted", EPERM});
  fake::TestAgent agent(host_, kIf);
  fake::CapturedLog log;

  Status got = ensureWireguardInterface(agent, goodConfig());

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Failed to create WireGuard interface: operation not permitted");
  // The script would have made this marker, so its absence shows that the program was not run.
  EXPECT_FALSE(std::filesystem::exists(dir_ / kIf));
}

TEST_F(UserspaceFallback, ADeviceThatNeverAppearsTimesOutAndTheProgramIsEnded) {
  std::string pidFile = (dir_ / "pid").string();
  // Never makes the marker, and sleeps far longer than the 200 ms limit, so it cannot end by
  // itself before the check below.
  std::string program = script("idle", "echo $$ > " + pidFile + "; exec sleep 30");
  fake::TestAgent agent(host_, kIf);

  Status got = startUserspaceWireGuard(agent, program, std::chrono::milliseconds(200));

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "userspace WireGuard " + program + " did not make interface wgt0 within 200ms");
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Checked once, without polling: the program must be both ended and reaped by the time the call
  // returns, since a zombie would still answer.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

}  // namespace
}  // namespace wgk
