/*
 * Feeds scripted configuration documents and fetch results through the agent's reload path and
 * looks at what comes out: device settings, peers, log lines, metrics and service manager
 * datagrams. The first tests pin the settings that choose the signal, the checks and strictness.
 * The rest build a fake host from one known configuration, hand reloadConfiguration() a source
 * whose fetch callback returns the next one, and compare the host before and after. A test has to
 * finish its setup before it starts capturing logs or notifications, or the setup's own output
 * would be counted as the reload's.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "agent/keeper.hpp"
#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "agent/reload.hpp"
#include "common/file.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

// The match is exact: case, numbers and a leading space are refused. An empty value is no error
// but a success holding no signal, so a caller has to tell an unset signal from a failed Result.
TEST(ReloadSignalSetting, Values) {
  struct Case {
    std::string value;
    std::optional<int> want;
    std::string wantError;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"HUP", SIGHUP, ""},
      {"SIGHUP", SIGHUP, ""},
      {"hup", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"hup\""},
      {"USR1", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"USR1\""},
      {"1", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"1\""},
      {" HUP", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \" HUP\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    auto got = reloadSignalSetting(c.value);
    // A filled wantError picks the error branch, so the nullopt in the refused rows is a
    // placeholder that is not compared.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// What reloads refuse to take for a configuration, by what is in force.
TEST(ReloadChecks, RefuseWhatIsNoConfiguration) {
  struct Case {
    std::string document;
    std::string inForceKey;
    bool strict;
    std::string refusal;  // empty: taken
  };
  const std::string key = keyToString(fake::testKey(7));
  // The privateKey is demanded when one is in force or strict is on; with neither, even {} is
  // taken, while null is refused either way. Two rows pin how the decoder marks a key as given:
  // the field name matches in another case, and a later null for the same field does not take back
  // the "x" before it. The key need not be well formed here, as "x" and "k" pass.
  const Case cases[] = {
      {"null", "", false, "configuration is null"},
      {" null\n", key, false, "configuration is null"},
      {"{}", "", false, ""},
      {R"({"peers":[]})", "", false, ""},
      {"{}", key, false, "configuration has no privateKey"},
      {R"({"privateKey":null})", key, false, "configuration has no privateKey"},
      {R"({"privateKey":""})", key, false, "configuration has an empty privateKey"},
      {R"({"PRIVATEKEY":"x"})", key, false, ""},
      {R"({"privateKey":"x","privateKey":null})", key, false, ""},
      {"{}", "", true, "configuration has no privateKey"},
      {R"({"privateKey":""})", "", true, "configuration has an empty privateKey"},
      {R"({"privateKey":"k"})", "", true, ""},
      {"null", "", true, "configuration is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " in force \"" + c.inForceKey + "\"" + (c.strict ? " strict" : ""));
    // Only the key in force and the strict flag are filled in; the fetch callback stays empty
    // because the document is decoded directly below.
    ReloadSource source;
    source.loaded.PrivateKey = c.inForceKey;
    source.strict = c.strict;
    const ConfigChecks checks = reloadChecks(source);
    // Expected in every row: a reload asks for a success status whatever key is in force and
    // whether or not it is strict.
    EXPECT_TRUE(checks.successStatus);
    auto config = decodeWgConfig(c.document);
    ASSERT_TRUE(config) << config.error().text;
    Status st = checkConfigDocument(*config, checks);
    EXPECT_EQ(st ? "" : st.error().text, c.refusal);
  }
  // At start, unless strict, nothing is checked.
  auto null = decodeWgConfig("null");
  EXPECT_TRUE(checkConfigDocument(*null, ConfigChecks{}));
}

// An empty value is a plain false, while a word such as "true" is an error and not a silent false.
TEST(ConfigStrictSetting, OnlyOneTurnsItOn) {
  EXPECT_EQ(configStrictSetting("").value(), false);
  EXPECT_EQ(configStrictSetting("1").value(), true);
  EXPECT_EQ(configStrictSetting("true").error().text,
            "WGKEEPER_CONFIG_STRICT must be 1, not \"true\"");
}

// The service manager's end of NOTIFY_SOCKET, on an abstract name of its own.
class Notifications {
 public:
  // env_ and the bind below both build on name(), so the variable and the socket address agree.
  // The object has to exist before the reload whose messages are wanted.
  Notifications() : env_("NOTIFY_SOCKET", name()) {
    // Non-blocking, so that take() comes back once the queue is drained instead of waiting for
    // another datagram.
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The leading @ is only the notation for an abstract socket. In the address itself that place
    // is a zero byte, which the zeroed addr already has, so the name is copied from the second
    // byte on.
    const std::string path = name().substr(1);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    // An abstract name is as long as the address length says and has no terminator. Passing sizeof
    // addr would make the trailing zeros part of the name, and a sender using the short name would
    // not reach it.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
              0);
  }
  // Every datagram received so far.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[4096];
    // Each recv takes one datagram, so message boundaries survive as separate strings. The loop
    // ends on the error an empty queue gives, and would also end on a datagram of no bytes.
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, n);
    return out;
  }

 private:
  // The process id keeps test processes that run side by side apart. Within one process the name
  // is fixed, so two of these objects alive at once would collide in bind.
  static std::string name() { return "@wgk-reload-test-" + std::to_string(::getpid()); }
  fake::ScopedEnv env_;
  UniqueFd fd_;
};

const std::string kIf = "wgk0";

// The common starting point: host, loaded settings and next answer are all made from it, so a
// reload finds only the differences a test puts in. Every call returns a fresh copy that may be
// changed freely.
WgConfig keyedConfig() {
  WgConfig config;
  config.PrivateKey = keyToString(fake::testKey(7));
  config.PrivateKeyGiven = true;
  config.ListenPort = 51820;
  config.IpAddress = "10.8.0.1/24";
  config.Peers = {Peer{keyToString(fake::testKey(0xa1)), {"10.9.0.1/32"}}};
  return config;
}

// The line feed before and the space after the name keep it from matching inside a longer name or
// a HELP or TYPE line. Labels count as part of the name, as in the reconcile sample below.
std::string sampleLine(const Agent& agent, const std::string& name) {
  std::string text;
  agent.counters.appendFamilies(text);
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "(none)";
  // at is the line feed before the sample. For "\nx 1\n" it is 0 and the next one is 4, so three
  // characters from position 1 give "x 1".
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// A refused reload changes nothing and says why, in the log, STATUS= and the metrics, until a
// reload succeeds; the serving text then comes back, once.
TEST(ReloadConfiguration, AFailureIsVisibleUntilASuccess) {
  fake::FakeHost host;
  fake::TestAgent agent(host, kIf);
  ASSERT_TRUE(ensureWireguardInterface(agent, keyedConfig()));
  ASSERT_TRUE(ensureWireguardPeers(agent, keyedConfig().Peers));
  agent.counters.enableReloadFamilies();
  agent.status.setServing("Serving the control API on 127.0.0.1:8080");
  // Before any reload the gauge already reads 1, so the 0 further down can only come from the
  // failed one.
  EXPECT_EQ(sampleLine(agent, "wgkeeper_config_last_reload_successful"),
            "wgkeeper_config_last_reload_successful 1");

  std::vector<Result<WgConfig>> answers;
  ConfigChecks asked;
  // Each fetch takes the next answer off the front and notes the checks it was given. An empty
  // list would make front() undefined, so there has to be one answer for each reload.
  ReloadSource source{[&](const ConfigChecks& checks) -> Result<WgConfig> {
                        asked = checks;
                        Result<WgConfig> next = answers.front();
                        answers.erase(answers.begin());
                        return next;
                      },
                      withoutPeers(keyedConfig()), false};
  WgConfig emptied = keyedConfig();
  emptied.Peers.clear();
  // A failure, then a change that removes the peer, then the same configuration again, which
  // leaves the third reload nothing to do.
  answers = {fail(R"(Get "http://c/": status 503 Service Unavailable)"), emptied, emptied};

  Notifications notify;
  fake::CapturedLog log;
  EXPECT_FALSE(reloadConfiguration(agent, source));
  // notNull and privateKey are on though strict is false, because the loaded configuration holds a
  // key.
  EXPECT_TRUE(asked.successStatus && asked.notNull && asked.privateKey);
  EXPECT_EQ(host.peers(kIf).size(), 1u);
  EXPECT_EQ(sampleLine(agent, "wgkeeper_config_last_reload_successful"),
            "wgkeeper_config_last_reload_successful 0");
  // Taken after the failure, which is not a success to stamp, and compared again once a reload has
  // succeeded.
  const std::string stampAfterStart =
      sampleLine(agent, "wgkeeper_config_last_reload_success_timestamp_seconds");
  EXPECT_EQ(agent.status.resting(),
            R"(reload failed: Get "http://c/": status 503 Service Unavailable)");

  EXPECT_TRUE(reloadConfiguration(agent, source));
  EXPECT_TRUE(host.peers(kIf).empty());
  EXPECT_EQ(sampleLine(agent, "wgkeeper_config_last_reload_successful"),
            "wgkeeper_config_last_reload_successful 1");
  EXPECT_NE(sampleLine(agent, "wgkeeper_config_last_reload_success_timestamp_seconds"),
            stampAfterStart);
  EXPECT_EQ(sampleLine(agent, "wgkeeper_reconcile_peers_total{operation=\"remove\"}"),
            "wgkeeper_reconcile_peers_total{operation=\"remove\"} 1");
  EXPECT_TRUE(reloadConfiguration(agent, source));

  const std::vector<std::string> datagrams = notify.take();
  // Two datagrams for each of three reloads: RELOADING at the even places, READY at the odd ones.
  // READY follows a failed reload too, since the agent goes on serving.
  ASSERT_EQ(datagrams.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) EXPECT_TRUE(datagrams[i].starts_with("RELOADING=1\n"));
  EXPECT_EQ(datagrams[1],
            "READY=1\nSTATUS=reload failed: Get \"http://c/\": status 503 Service Unavailable");
  EXPECT_EQ(datagrams[3], "READY=1\nSTATUS=Serving the control API on 127.0.0.1:8080");
  // No STATUS field here: the second reload already brought the serving text back.
  EXPECT_EQ(datagrams[5], "READY=1");
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "Reloading configuration",
          R"(Failed to reload configuration: Get "http://c/": status 503 Service Unavailable)",
          "Reloading configuration",
          "Peer " + keyToString(fake::testKey(0xa1)) + " removed successfully",
          "Reloading configuration"}));
}

// Fields of a notification are separated by line feeds, so a raw one in the reason would start a
// new field. Both the line feed and the carriage return become a space.
TEST(ReloadConfiguration, AReasonWithALineFeedStaysOneStatusField) {
  fake::FakeHost host;
  fake::TestAgent agent(host, kIf);
  ReloadSource source{
      [](const ConfigChecks&) -> Result<WgConfig> { return fail("a\nb\rc"); }, {}, false};
  Notifications notify;
  fake::CapturedLog log;
  reloadConfiguration(agent, source);
  EXPECT_EQ(notify.take().back(), "READY=1\nSTATUS=reload failed: a b c");
}

// A host whose interface was made from keyedConfig(), with restores on or off.
struct ReloadRig {
  // The agent is built on the host, so the host has to be declared first.
  fake::FakeHost host;
  fake::TestAgent agent{host, kIf};
  ReloadSource source;
  WgConfig next = keyedConfig();

  explicit ReloadRig(bool restore) {
    EXPECT_TRUE(ensureWireguardInterface(agent, keyedConfig()));
    EXPECT_TRUE(ensureWireguardPeers(agent, keyedConfig().Peers));
    // Restores are on exactly when the agent has a keeper. Its desired state starts from the same
    // configuration as the device, so the two agree until a reload.
    if (restore) {
      agent.keeper = std::make_shared<DeviceKeeper>(agent);
      agent.keeper->desired().load(keyedConfig());
    }
    // The callback holds this and reads next at the time of the reload, so tests can edit next
    // after construction; the rig must not be copied or moved.
    source = ReloadSource{[this](const ConfigChecks&) -> Result<WgConfig> { return next; },
                          withoutPeers(keyedConfig()), false};
  }

  // Reads the settings back from the fake host as text, with "-" for a key or port that is not
  // set, so one vector comparison covers key, port, addresses and labels.
  std::vector<std::string> settings() {
    const fake::FakeDevice device = host.device(kIf);
    std::vector<std::string> out = {
        "key " + (device.PrivateKey ? keyToString(*device.PrivateKey) : "-"),
        "port " + (device.ListenPort ? std::to_string(*device.ListenPort) : "-")};
    for (const InterfaceAddress& a : host.link(kIf).addresses) {
      out.push_back(prefixToString(a.prefix) + (a.label.empty() ? "" : " " + a.label));
    }
    return out;
  }
};

// With restores on a reload applies a changed key, port and address, as wg syncconf and the
// address step at creation would; without, it leaves them, as it always has.
TEST(ReloadConfiguration, AppliesChangedSettingsWithRestoresOn) {
  const std::string key9 = keyToString(fake::testKey(9));
  const std::string key7 = keyToString(fake::testKey(7));
  struct Case {
    std::string name;
    std::function<void(WgConfig&)> change;
    std::vector<std::string> lines;     // after "Reloading configuration"
    std::vector<std::string> settings;  // with restores on
  };
  // A change is judged by meaning, not text: a line break inside the key changes nothing, while a
  // new label on the same prefix does count. Port 0 is applied and logged like any other port, not
  // taken as left out.
  const std::vector<Case> cases = {
      {"nothing changed", [](WgConfig&) {}, {}, {"key " + key7, "port 51820", "10.8.0.1/24"}},
      {"key",
       [&](WgConfig& c) { c.PrivateKey = key9; },
       {"Updated private key of interface wgk0"},
       {"key " + key9, "port 51820", "10.8.0.1/24"}},
      {"port",
       [](WgConfig& c) { c.ListenPort = 51821; },
       {"Updated listen port of interface wgk0 to 51821"},
       {"key " + key7, "port 51821", "10.8.0.1/24"}},
      {"address",
       [](WgConfig& c) { c.IpAddress = "10.7.0.1/16"; },
       {"Assigned IP address 10.7.0.1/16 to interface wgk0"},
       {"key " + key7, "port 51820", "10.7.0.1/16"}},
      {"label alone",
       [](WgConfig& c) { c.IpAddress = "10.8.0.1/24 wgk0:a"; },
       {"Assigned IP address 10.8.0.1/24 wgk0:a to interface wgk0"},
       {"key " + key7, "port 51820", "10.8.0.1/24 wgk0:a"}},
      {"the same key in another spelling",
       [&](WgConfig& c) { c.PrivateKey = key7.substr(0, 20) + "\r\n" + key7.substr(20); },
       {},
       {"key " + key7, "port 51820", "10.8.0.1/24"}},
      {"all three",
       [&](WgConfig& c) {
         c.PrivateKey = key9;
         c.ListenPort = 0;
         c.IpAddress = "fd00::1/64";
       },
       {"Updated private key of interface wgk0", "Updated listen port of interface wgk0 to 0",
        "Assigned IP address fd00::1/64 to interface wgk0"},
       {"key " + key9, "port 0", "fd00::1/64"}},
  };
  for (const Case& c : cases) {
    for (bool restore : {true, false}) {
      SCOPED_TRACE(c.name + (restore ? " with restores" : " without"));
      // Built before the log is captured, and anew for each row and mode, so neither creation
      // messages nor an earlier change leak in.
      ReloadRig rig(restore);
      const std::vector<std::string> before = rig.settings();
      c.change(rig.next);
      fake::CapturedLog log;
      EXPECT_TRUE(reloadConfiguration(rig.agent, rig.source));
      std::vector<std::string> want = {"Reloading configuration"};
      if (restore) want.insert(want.end(), c.lines.begin(), c.lines.end());
      EXPECT_EQ(log.messages(), want);
      EXPECT_EQ(rig.settings(), restore ? c.settings : before);
      if (restore) {
        // The desired state holds them too, so no restore undoes them.
        const WgConfig desired = rig.agent.keeper->desired().settings();
        // Compared as text, so in the row with the respelled key the desired state has to take the
        // new spelling although the device is left alone.
        EXPECT_EQ(desired.PrivateKey, rig.next.PrivateKey);
        EXPECT_EQ(desired.ListenPort, rig.next.ListenPort);
        EXPECT_EQ(desired.IpAddress, rig.next.IpAddress);
      }

      // "Changed" is against the last reload: the same file again changes nothing more.
      fake::CapturedLog again;
      EXPECT_TRUE(reloadConfiguration(rig.agent, rig.source));
      EXPECT_EQ(again.messages(), std::vector<std::string>{"Reloading configuration"});
    }
  }
}

TEST(ReloadConfiguration, ASettingThatFailsIsSaidAndThePeersStillFollow) {
  ReloadRig rig(true);
  // Set after the rig is built, so the address given at creation still goes through and only the
  // reload's is refused.
  rig.host.failOn(fake::Op::AddAddress, 0, Error{"permission denied", EACCES});
  rig.next.IpAddress = "10.7.0.1/16";
  // A second change, independent of the address, which shows that the peer step runs after the
  // settings step has failed.
  rig.next.Peers.clear();
  fake::CapturedLog log;
  Status st = reloadConfiguration(rig.agent, rig.source);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "failed to update WireGuard interface wgk0: failed to assign IP address: permission "
            "denied");
  // The order matters: the failure is logged when it happens, before the peers are handled, and is
  // still what the reload returns at the end.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Reloading configuration",
                "Failed to update WireGuard interface wgk0: failed to assign IP address: "
                "permission denied",
                "Peer " + keyToString(fake::testKey(0xa1)) + " removed successfully"}));
  EXPECT_TRUE(rig.host.peers(kIf).empty());
  EXPECT_EQ(rig.agent.status.resting(), "reload failed: " + st.error().text);
}

}  // namespace
}  // namespace wgk
