/*
 * Pins down which reason, if any, driftReason and watchEventReason give for replacing a WireGuard
 * interface. The small builders make a desired device and matching healthy observations, and each
 * table row then changes only the parts it is about. Expected values are a fixed text, or nullopt
 * when nothing needs doing.
 */
#include "agent/device_drift.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wgk {
namespace {

WireGuardKey key(std::uint8_t fill) {
  WireGuardKey k;
  k.bytes.fill(fill);
  return k;
}

// EXPECT is used because ASSERT cannot return from a non-void function. A malformed literal
// therefore records a failure and the test carries on with a default IpPrefix.
IpPrefix prefix(std::string_view text) {
  auto parsed = parseCIDR(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpPrefix{});
}

const DesiredDevice kDesired{key(1), 51820, {prefix("10.0.0.1/24"), "wg0:a"}};

// The defaults mirror kDesired, so a row that passes no arguments describes a device without
// drift.
DeviceHeader header(std::optional<WireGuardKey> privateKey = key(1),
                    std::optional<std::int64_t> port = 51820) {
  return DeviceHeader{privateKey, port};
}

// The matching address comes second, after a link-local one, so a check that looked only at the
// first address would fail the healthy rows.
LinkStatus link(bool up = true,
                std::vector<IpPrefix> addresses = {prefix("fe80::1/64"), prefix("10.0.0.1/24")}) {
  return LinkStatus{7, up, std::move(addresses)};
}

// The unexpected value converts to either Result type, so one helper serves both the device and
// the link column. The message is the same for every code, which leaves the errno as the only
// thing that can tell removal from a passing read error.
tl::unexpected<Error> failure(int code) {
  return fail("wireguard device wg0: whatever", code);
}

TEST(DeviceDrift, PeriodicCheck) {
  struct Case {
    std::string name;
    DesiredDevice desired;
    Result<DeviceHeader> device;
    Result<LinkStatus> link;
    std::optional<std::string_view> want;
  };
  // Port 0 in the desired state accepts whatever the device reports, 40000 or nothing at all.
  DesiredDevice anyPort = kDesired;
  anyPort.ListenPort = 0;
  // Rows with several faults fix the precedence: header(key(2), 1) with a downed link must still
  // report the key, and port 51821 with a downed link the port. ENODEV from either side means
  // removal, while ETIMEDOUT or EACCES skips only that side's checks.
  const Case cases[] = {
      {"as desired", kDesired, header(), link(), std::nullopt},
      {"device gone", kDesired, failure(ENODEV), link(), "interface removed"},
      {"link gone, device still answering", kDesired, header(), failure(ENODEV),
       "interface removed"},
      {"both gone", kDesired, failure(ENODEV), failure(ENODEV), "interface removed"},
      {"no private key", kDesired, header(std::nullopt), link(false, {}), "private key missing"},
      {"another private key", kDesired, header(key(2), 1), link(false), "private key changed"},
      {"another port", kDesired, header(key(1), 51821), link(false), "listen port changed"},
      {"port not reported", kDesired, header(key(1), std::nullopt), link(), "listen port changed"},
      {"any port will do", anyPort, header(key(1), 40000), link(), std::nullopt},
      {"any port, none reported", anyPort, header(key(1), std::nullopt), link(), std::nullopt},
      {"link down", kDesired, header(), link(false, {}), "link down"},
      {"no addresses", kDesired, header(), link(true, {}), "address missing"},
      {"same address, other prefix length", kDesired, header(), link(true, {prefix("10.0.0.1/16")}),
       "address missing"},
      {"same network, other host", kDesired, header(), link(true, {prefix("10.0.0.2/24")}),
       "address missing"},
      {"the network, not the address as written", kDesired, header(),
       link(true, {prefix("10.0.0.0/24")}), "address missing"},
      {"device unreadable, link checked", kDesired, failure(ETIMEDOUT), link(false), "link down"},
      {"device unreadable, link fine", kDesired, failure(ETIMEDOUT), link(), std::nullopt},
      {"link unreadable, device checked", kDesired, header(key(2)), failure(EACCES),
       "private key changed"},
      {"neither readable", kDesired, failure(ETIMEDOUT), failure(EACCES), std::nullopt},
      {"removal wins over an unreadable other", kDesired, failure(ETIMEDOUT), failure(ENODEV),
       "interface removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(driftReason(c.desired, c.device, c.link), c.want);
  }
}

TEST(DeviceDrift, IPv6AddressAsWritten) {
  DesiredDevice desired = kDesired;
  desired.Address = {prefix("fd00::1/64"), ""};
  // The two spellings differ as text but parse to the same address, so the comparison must work on
  // parsed values.
  EXPECT_EQ(driftReason(desired, header(), link(true, {prefix("fd00:0::1/64")})), std::nullopt);
  EXPECT_EQ(driftReason(desired, header(), link(true, {prefix("10.0.0.1/24")})), "address missing");
}

TEST(DeviceDrift, WatchEvents) {
  using enum DeviceEvent;
  // Events mapped to nullopt are not a reason by themselves.
  const std::pair<DeviceEvent, std::optional<std::string_view>> cases[] = {
      {LinkRemoved, "interface removed"},
      {SocketVanished, "interface removed"},
      {LinkCreated, "interface recreated"},
      {SocketAppeared, "interface recreated"},
      {LinkDown, std::nullopt},
      {AddressRemoved, std::nullopt},
      {Overrun, std::nullopt},
  };
  for (const auto& [event, want] : cases) {
    SCOPED_TRACE(std::string(deviceEventName(event)));
    EXPECT_EQ(watchEventReason(event), want);
  }
}

}  // namespace
}  // namespace wgk
