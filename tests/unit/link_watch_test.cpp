/*
 * Checks how kernel link and address notifications and inotify folder events become device events,
 * first through the parsing and decision functions alone, then through a running watch on a
 * temporary folder. Helpers build netlink messages with libmnl or from hex text, and the table
 * tests feed them to the parsers together with a track, the remembered state that each decision
 * reads and updates. The order of messages therefore matters as much as their content. The fixture
 * at the end runs the real watch, whose callback queues events under a mutex for the test to
 * collect with a deadline.
 */
#include "device/link_watch.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/link_wire.hpp"

namespace wgk::linkwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The index of the tracked link. The hex messages below spell it out as 07000000, so changing it
// here means changing them too; other indexes in the tables (5, 8, 9) belong to other links or to
// a recreated one.
constexpr int kOurs = 7;
constexpr const char* kName = "wg0";

// "0a 00 ff" → bytes; spaces are for the reader.
Bytes bytes(std::string_view hex) {
  // Two digits make one byte: "0a" leaves value at 0, then at 0 << 4 | 10 = 10, which is stored
  // before value and the count start again.
  Bytes out;
  unsigned value = 0;
  int nibbles = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    // Takes lower-case digits only: anything above '9' is counted from 'a', so an upper-case
    // letter would give a wrong value without an error.
    value = value << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      nibbles = 0;
    }
  }
  // An odd number of digits would leave half a byte behind unnoticed; this makes the mistyped
  // literal fail the test.
  EXPECT_EQ(nibbles, 0) << hex;
  return out;
}

// Comparing messages as hex text lets a failed expectation print the bytes in the form the
// literals use.
std::string hexOf(const Bytes& message) {
  std::string out;
  // Two digits and the terminating NUL need three of these four bytes.
  char buf[4];
  for (std::uint8_t b : message) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// A view into the vector's own storage, not a copy: the message must outlive the pointer and must
// not be resized while it is in use.
const nlmsghdr* header(const Bytes& message) {
  return reinterpret_cast<const nlmsghdr*>(message.data());
}

// Builds a link notification by letting libmnl append to a zeroed buffer. Each put raises
// nlmsg_len by a multiple of four, and the buffer is finally cut to that length: for "wg0" it is
// 16 (header) + 16 (ifinfomsg) + 8 (MTU) + 8 (name with its NUL) = 48 bytes. Passing nullopt as
// the name leaves the attribute out altogether, which is different from an empty name.
Bytes linkMessage(std::uint16_t type, int index, unsigned flags,
                  std::optional<std::string> name = kName, std::uint8_t family = AF_UNSPEC) {
  Bytes buffer(512, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_seq = 99;  // a notification carries the sequence of the request that caused it
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = family;
  ifi->ifi_index = index;
  ifi->ifi_flags = flags;
  mnl_attr_put_u32(nlh, IFLA_MTU, 1420);
  if (name) mnl_attr_put_strz(nlh, IFLA_IFNAME, name->c_str());
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

// The value is raw bytes and its size becomes the attribute's length, so a case can give an
// address a length that does not fit the message's family.
struct AddressAttr {
  std::uint16_t type;
  Bytes value;
};

// Writes the attributes in the order given, because the cases below depend on which of IFA_ADDRESS
// and IFA_LOCAL comes first. The buffer is trimmed to nlmsg_len as in linkMessage.
Bytes addressMessage(std::uint16_t type, int index, std::uint8_t family, std::uint8_t prefixLen,
                     const std::vector<AddressAttr>& attrs) {
  Bytes buffer(512, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = type;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = family;
  ifa->ifa_prefixlen = prefixLen;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  for (const AddressAttr& attr : attrs) {
    mnl_attr_put(nlh, attr.type, attr.value.size(), attr.value.data());
  }
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

Bytes delAddress(int index, std::uint8_t family = AF_INET) {
  Bytes addr = family == AF_INET ? bytes("0a000001") : bytes("fd000000000000000000000000000001");
  return addressMessage(RTM_DELADDR, index, family, family == AF_INET ? 24 : 64,
                        {{IFA_ADDRESS, addr}, {IFA_LOCAL, addr}});
}

// A mistyped prefix in a table fails the test here and yields a default one, rather than
// dereferencing an empty result.
IpPrefix prefix(std::string_view text) {
  auto parsed = parseCIDR(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpPrefix{});
}

// The request is compared byte for byte in little-endian order: length 0x18 = 24 is the 16-byte
// header plus the 8-byte ifaddrmsg, flags 0103 read as 0x0301, and sequence 0x01020304 appears as
// 04030201.
TEST(LinkWire, GetAddressDumpRequest) {
  EXPECT_EQ(hexOf(buildGetAddressDump(7, 0x01020304)),
            hexOf(bytes("18000000 1600 0103 04030201 00000000"  // RTM_GETADDR, REQUEST|DUMP
                        "00 00 00 00 07000000")));              // AF_UNSPEC, index 7
}

// A link notification as the kernel writes it: nlmsghdr, ifinfomsg, then attributes.
TEST(LinkWire, ParsesKernelLinkMessage) {
  // Written by hand so that the parser is not tested only against messages libmnl built. Length
  // 0x30 = 48 covers two 16-byte headers and two 8-byte attributes. The name precedes the MTU
  // here, while linkMessage puts it after, so the parser may not rely on attribute order.
  Bytes message = bytes(
      "30000000 1000 0000 63000000 00000000"   // RTM_NEWLINK, seq 99
      "00 00 feff 07000000 c1100100 00000000"  // AF_UNSPEC, ARPHRD_NONE, index 7, UP ...
      "0800 0300 77673000"                     // IFLA_IFNAME "wg0"
      "0800 0400 8c050000");                   // IFLA_MTU 1420
  auto link = parseLinkMessage(header(message));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->index, 7);
  EXPECT_EQ(link->flags, 0x000110c1u);
  EXPECT_EQ(link->name, "wg0");
}

TEST(LinkWire, ParsesAddressMessages) {
  struct Case {
    std::string name;
    Bytes message;
    // Nullopt means the message is not about an IPv4 or IPv6 address at all. A value with an empty
    // prefix means that it is, and its link index is known, but it holds no usable address.
    std::optional<AddressMessage> want;
  };
  const Bytes v4 = bytes("0a000001"), peer = bytes("0a000002");
  const Bytes v6 = bytes("fd000000000000000000000000000001");
  const Case cases[] = {
      {"ipv4 local before the peer's address",
       addressMessage(RTM_NEWADDR, 3, AF_INET, 24, {{IFA_ADDRESS, peer}, {IFA_LOCAL, v4}}),
       AddressMessage{3, prefix("10.0.0.1/24")}},
      {"ipv6 with the address only",
       addressMessage(RTM_DELADDR, 4, AF_INET6, 64, {{IFA_ADDRESS, v6}}),
       AddressMessage{4, prefix("fd00::1/64")}},
      {"host bits kept", addressMessage(RTM_NEWADDR, 3, AF_INET, 8, {{IFA_LOCAL, v4}}),
       AddressMessage{3, prefix("10.0.0.1/8")}},
      {"attribute of the other family's length skipped",
       addressMessage(RTM_NEWADDR, 3, AF_INET, 24, {{IFA_LOCAL, v6}, {IFA_ADDRESS, peer}}),
       AddressMessage{3, prefix("10.0.0.2/24")}},
      {"no address", addressMessage(RTM_NEWADDR, 3, AF_INET, 24, {}), AddressMessage{3, {}}},
      {"prefix longer than the family's",
       addressMessage(RTM_NEWADDR, 3, AF_INET, 33, {{IFA_LOCAL, v4}}), AddressMessage{3, {}}},
      {"another family", addressMessage(RTM_NEWADDR, 3, AF_PACKET, 0, {}), std::nullopt},
      {"a link message", linkMessage(RTM_NEWLINK, 3, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAddressMessage(header(c.message));
    // Stops on a mismatch, since the lines below dereference both values; when both are empty
    // there is nothing further to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->index, c.want->index);
    EXPECT_EQ(got->prefix, c.want->prefix);
  }
}

TEST(LinkWire, ShortOrMalformedMessagesMeanNothing) {
  Bytes shortLink = linkMessage(RTM_DELLINK, kOurs, 0);
  // Keeps 8 of the 16 bytes of ifinfomsg. The header's length is lowered to match, so the message
  // is consistent in itself and only its body is too short.
  shortLink.resize(sizeof(nlmsghdr) + 8);
  reinterpret_cast<nlmsghdr*>(shortLink.data())->nlmsg_len =
      static_cast<std::uint32_t>(shortLink.size());
  Bytes shortAddress = delAddress(kOurs);
  // Half of the 8-byte ifaddrmsg, again with the header's length made to agree.
  shortAddress.resize(sizeof(nlmsghdr) + 4);
  reinterpret_cast<nlmsghdr*>(shortAddress.data())->nlmsg_len =
      static_cast<std::uint32_t>(shortAddress.size());
  // IFLA_IFNAME of no bytes at all.
  Bytes emptyName = bytes(
      "24000000 1100 0000 00000000 00000000"
      "00 00 0000 07000000 00000000 00000000"
      "0400 0300");
  for (const Bytes* message : {&shortLink, &shortAddress, &emptyName}) {
    // All three messages are removals, and the two link messages would end this track if they were
    // taken as valid. The unchanged index shows that a rejected message leaves the track alone as
    // well as reporting nothing.
    LinkTrack track{kName, kOurs, true};
    EXPECT_EQ(linkEventFor(header(*message), track), std::nullopt) << hexOf(*message);
    EXPECT_EQ(track.index, kOurs);
  }
}

// One notification after another against the track each leaves behind.
TEST(LinkWire, LinkEvents) {
  // The last two fields are the track after the message. They are checked even where no event is
  // wanted, because a silent message can still change what the next one means.
  struct Case {
    std::string name;
    LinkTrack before;
    Bytes message;
    std::optional<DeviceEvent> want;
    std::optional<int> indexAfter;
    bool upAfter;
  };
  using enum DeviceEvent;
  // With an index known, the index decides whether a removal is ours, whatever name it carries:
  // index 7 named "wg1" ends the link, while index 7 named "wg0" is ignored once the track holds
  // 9. With no index known, the name decides. LinkDown needs a change from up to down; going up
  // only updates the track. Our name under a new index gives LinkCreated alone, without a
  // LinkRemoved before it. Link messages of a family other than AF_UNSPEC change nothing, since
  // they do not speak of the link itself.
  const Case cases[] = {
      {"ours, still up",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, kOurs, IFF_UP),
       {},
       kOurs,
       true},
      {"ours set down",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, kOurs, 0),
       LinkDown,
       kOurs,
       false},
      {"ours still down",
       {kName, kOurs, false},
       linkMessage(RTM_NEWLINK, kOurs, 0),
       {},
       kOurs,
       false},
      {"ours set up",
       {kName, kOurs, false},
       linkMessage(RTM_NEWLINK, kOurs, IFF_UP),
       {},
       kOurs,
       true},
      {"ours without a name attribute",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, kOurs, 0, std::nullopt),
       LinkDown,
       kOurs,
       false},
      {"another link goes down",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, 8, 0, "eth0"),
       {},
       kOurs,
       true},
      {"created where there was none",
       {kName, {}, false},
       linkMessage(RTM_NEWLINK, 9, 0),
       LinkCreated,
       9,
       false},
      {"recreated under a new index",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, 9, IFF_UP),
       LinkCreated,
       9,
       true},
      {"another renamed to our name",
       {kName, {}, false},
       linkMessage(RTM_NEWLINK, 5, IFF_UP),
       LinkCreated,
       5,
       true},
      {"ours renamed away",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, kOurs, IFF_UP, "wg1"),
       LinkRemoved,
       {},
       false},
      {"name that only begins like ours",
       {kName, {}, false},
       linkMessage(RTM_NEWLINK, 5, 0, "wg00"),
       {},
       {},
       false},
      {"ours deleted",
       {kName, kOurs, true},
       linkMessage(RTM_DELLINK, kOurs, IFF_UP),
       LinkRemoved,
       {},
       false},
      {"ours deleted, named as when renamed",
       {kName, kOurs, true},
       linkMessage(RTM_DELLINK, kOurs, 0, "wg1"),
       LinkRemoved,
       {},
       false},
      {"an earlier link of our name deleted",
       {kName, 9, true},
       linkMessage(RTM_DELLINK, kOurs, 0),
       {},
       9,
       true},
      {"deleted before we knew its index",
       {kName, {}, false},
       linkMessage(RTM_DELLINK, kOurs, 0),
       LinkRemoved,
       {},
       false},
      {"another link deleted",
       {kName, kOurs, true},
       linkMessage(RTM_DELLINK, 8, 0, "eth0"),
       {},
       kOurs,
       true},
      {"a bridge port of ours leaving its bridge",
       {kName, kOurs, true},
       linkMessage(RTM_DELLINK, kOurs, IFF_UP, kName, AF_BRIDGE),
       {},
       kOurs,
       true},
      {"IPv6 settings of ours, flags down",
       {kName, kOurs, true},
       linkMessage(RTM_NEWLINK, kOurs, 0, kName, AF_INET6),
       {},
       kOurs,
       true},
      {"ipv4 address of ours removed",
       {kName, kOurs, true},
       delAddress(kOurs),
       AddressRemoved,
       kOurs,
       true},
      {"ipv6 address of ours removed",
       {kName, kOurs, false},
       delAddress(kOurs, AF_INET6),
       AddressRemoved,
       kOurs,
       false},
      {"address of another link removed", {kName, kOurs, true}, delAddress(8), {}, kOurs, true},
      {"address removed while we know no link",
       {kName, {}, false},
       delAddress(kOurs),
       {},
       {},
       false},
      {"address added to ours",
       {kName, kOurs, true},
       addressMessage(RTM_NEWADDR, kOurs, AF_INET, 24, {{IFA_LOCAL, bytes("0a000001")}}),
       {},
       kOurs,
       true},
      {"a route message",
       {kName, kOurs, true},
       bytes("10000000 1800 0000 00000000 00000000"),
       {},
       kOurs,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because linkEventFor changes the track in place and the cases are const.
    LinkTrack track = c.before;
    EXPECT_EQ(linkEventFor(header(c.message), track), c.want);
    EXPECT_EQ(track.index, c.indexAfter);
    EXPECT_EQ(track.up, c.upAfter);
    // The watch follows a name, so even a link renamed away must not change the name looked for.
    EXPECT_EQ(track.name, kName);
  }
}

// Each message is read against the track the previous one left, so the order is part of the test:
// had the removal of link 7 come first, the address removal would have found no known link and
// given no event.
TEST(LinkWire, DatagramOfSeveralNotifications) {
  Bytes datagram;
  for (const Bytes& m : {delAddress(kOurs), linkMessage(RTM_NEWLINK, kOurs, 0),
                         linkMessage(RTM_DELLINK, kOurs, 0), linkMessage(RTM_NEWLINK, 9, 0)}) {
    // The builders produce lengths that are multiples of four, so plain concatenation puts each
    // header where netlink alignment expects it.
    datagram.insert(datagram.end(), m.begin(), m.end());
  }
  Bytes tail = linkMessage(RTM_DELLINK, 9, 0);
  auto collect = [](const Bytes& d) {
    LinkTrack track{kName, kOurs, true};
    std::vector<DeviceEvent> events;
    readLinkNotifications(d, track, [&](DeviceEvent e) { events.push_back(e); });
    return events;
  };
  using enum DeviceEvent;
  EXPECT_EQ(collect(datagram), (std::vector{AddressRemoved, LinkDown, LinkRemoved, LinkCreated}));

  // A message cut short, or claiming more than the datagram holds, ends the walk.
  Bytes cut = datagram;
  // The header still claims 48 bytes when only 44 remain. Read anyway, it would add a LinkRemoved
  // for link 9; the four events before it must still be delivered.
  cut.insert(cut.end(), tail.begin(), tail.end() - 4);
  EXPECT_EQ(collect(cut), (std::vector{AddressRemoved, LinkDown, LinkRemoved, LinkCreated}));
  Bytes huge = linkMessage(RTM_DELLINK, kOurs, 0);
  // With its top bit set, this length becomes negative when converted to a signed int, so a signed
  // comparison with the datagram's size would let it pass.
  reinterpret_cast<nlmsghdr*>(huge.data())->nlmsg_len = 0x80000000u;
  EXPECT_EQ(collect(huge), std::vector<DeviceEvent>{});
}

// Runs the decision on inotify masks and names alone, without a real folder. The decision has two
// outputs besides the track: an event to report, and whether the watches must be set up anew.
TEST(LinkWire, SocketFolderEvents) {
  struct Case {
    std::string name;
    WatchedFolder folder;
    std::uint32_t mask;
    std::string_view file;
    bool presentBefore;
    std::optional<DeviceEvent> want;
    bool rearm;
    bool presentAfter;
  };
  using enum DeviceEvent;
  constexpr auto S = WatchedFolder::Socket;
  constexpr auto A = WatchedFolder::Ancestor;
  // IN_CREATE is reported only if the socket was not known to be there, but IN_MOVED_TO is
  // reported even then, because a rename puts a different file under the name. Losing the watched
  // folder reports SocketVanished only if the socket was present, and asks for a re-arm either
  // way. An overflow leaves the presence as it was, since the lost events are unknown. In an
  // ancestor, a new entry counts only if it is a directory with the awaited name.
  const Case cases[] = {
      {"socket created", S, IN_CREATE, "wg0.sock", false, SocketAppeared, false, true},
      {"socket replaced by a rename", S, IN_MOVED_TO, "wg0.sock", true, SocketAppeared, false,
       true},
      {"socket deleted", S, IN_DELETE, "wg0.sock", true, SocketVanished, false, false},
      {"socket renamed away", S, IN_MOVED_FROM, "wg0.sock", true, SocketVanished, false, false},
      // The re-arm's own look may have reported these already.
      {"created, already seen", S, IN_CREATE, "wg0.sock", true, {}, false, true},
      {"deleted, already seen", S, IN_DELETE, "wg0.sock", false, {}, false, false},
      {"renamed away, already seen", S, IN_MOVED_FROM, "wg0.sock", false, {}, false, false},
      {"another interface's socket", S, IN_CREATE, "wg1.sock", false, {}, false, false},
      {"a name that only begins like ours", S, IN_DELETE, "wg0.sock.old", true, {}, false, true},
      {"folder deleted with the socket in it", S, IN_DELETE_SELF, "", true, SocketVanished, true,
       false},
      {"folder moved away", S, IN_MOVE_SELF, "", true, SocketVanished, true, false},
      {"empty folder deleted", S, IN_DELETE_SELF, "", false, {}, true, false},
      {"watch dropped", S, IN_IGNORED, "", true, SocketVanished, true, false},
      {"queue overflow", S, IN_Q_OVERFLOW, "", true, Overrun, true, true},
      {"awaited folder created", A, IN_CREATE | IN_ISDIR, "wireguard", false, {}, true, false},
      {"awaited folder moved in", A, IN_MOVED_TO | IN_ISDIR, "wireguard", false, {}, true, false},
      {"another folder created", A, IN_CREATE | IN_ISDIR, "other", false, {}, false, false},
      {"a file of the awaited name", A, IN_CREATE, "wireguard", false, {}, false, false},
      {"ancestor deleted", A, IN_DELETE_SELF, "", false, {}, true, false},
      {"a file of our socket's name in the ancestor",
       A,
       IN_CREATE,
       "wg0.sock",
       false,
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second name is the folder awaited in an ancestor; the first is matched only in the
    // socket folder itself.
    SocketTrack track{"wg0.sock", "wireguard", c.presentBefore};
    FolderDecision got = socketEventFor(c.folder, c.mask, c.file, track);
    EXPECT_EQ(got.event, c.want);
    EXPECT_EQ(got.rearm, c.rearm);
    EXPECT_EQ(track.present, c.presentAfter);
  }
}

// The watch itself on a socket folder of the test's own; no link of the name exists.
class DeviceWatchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string, and it
    // holds the created path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "link_watch.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // At most 5 + 5 = 10 characters, below the kernel's limit of 15 for interface names; pid
    // 1234567 gives "wgkut34567".
    name_ = "wgkut" + std::to_string(getpid() % 100000);
  }
  void TearDown() override {
    // The watch must stop before the folder is removed, or it would see the removal and call back
    // into a test that is ending.
    watch_.reset();
    std::filesystem::remove_all(root_);
  }

  // A failed ASSERT returns from this helper only, leaving watch_ null while the calling test goes
  // on.
  void start(const std::filesystem::path& dir) {
    DeviceWatchOptions options;
    options.socketDir = dir.string();
    auto watch = DeviceWatch::start(
        name_,
        [this](DeviceEvent event) {
          // take() waits on the test's own thread while events arrive, so the list is touched only
          // under this mutex.
          std::lock_guard lock(mutex_);
          events_.push_back(event);
          changed_.notify_all();
        },
        options);
    ASSERT_TRUE(watch.has_value()) << watch.error().text;
    watch_ = std::move(*watch);
  }

  // The events since the last call, once `count` have come (or a generous deadline passed).
  std::vector<DeviceEvent> take(std::size_t count,
                                std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    // Returns everything queued, which may be more than count, or fewer after a timeout, so both
    // surplus and missing events show up in the comparison. Emptying the list makes each step of a
    // test start afresh.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }

  // The temporary stream closes at the end of the statement, so the file exists once this returns.
  // A regular file will do, as the expected events depend on its name.
  void touch(const std::filesystem::path& path) { std::ofstream(path).put('x'); }

  std::filesystem::path root_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceEvent> events_;
  // Declared last and so destroyed first, before the mutex, condition variable and list that its
  // callback uses.
  std::unique_ptr<DeviceWatch> watch_;
};

TEST_F(DeviceWatchFolder, FolderThatAppearsLater) {
  using enum DeviceEvent;
  const auto dir = root_ / "run" / "wireguard";
  const auto socket = dir / (name_ + ".sock");
  // Only root_ exists at this point, so the watch has to begin at an ancestor and work its way
  // down as "run" and then "wireguard" appear.
  start(dir);

  std::filesystem::create_directories(dir);
  touch(dir / "other.sock");
  // The socket may be made before or after the watch reaches the new folder; either way exactly
  // one SocketAppeared is due. If other.sock had been reported too, its event would upset this
  // step or the next.
  touch(socket);
  EXPECT_EQ(take(1), std::vector{SocketAppeared});
  std::filesystem::remove(socket);
  EXPECT_EQ(take(1), std::vector{SocketVanished});

  // The folder moved away with the socket in it, and a new one made in its place.
  touch(socket);
  EXPECT_EQ(take(1), std::vector{SocketAppeared});
  std::filesystem::rename(dir, root_ / "run" / "old");
  EXPECT_EQ(take(1), std::vector{SocketVanished});
  touch(root_ / "run" / "old" / (name_ + ".sock"));
  // An inotify watch follows the moved folder, not its path, so a watch still tied to "old" would
  // miss the socket created here.
  std::filesystem::create_directories(dir);
  touch(socket);
  EXPECT_EQ(take(1), std::vector{SocketAppeared});

  // Replaced by a rename, as a restarted daemon may.
  touch(dir / "new");
  // The new file replaces the old in one step, so a second SocketAppeared comes with no
  // SocketVanished between.
  std::filesystem::rename(dir / "new", socket);
  EXPECT_EQ(take(1), std::vector{SocketAppeared});

  // The socket file is deleted before the folder that holds it. Its deletion gives the one event,
  // and the folder's own removal then finds the socket already gone.
  std::filesystem::remove_all(root_ / "run");
  EXPECT_EQ(take(1), std::vector{SocketVanished});
  // Nothing more came of the removal of the folder itself.
  EXPECT_EQ(take(1, std::chrono::milliseconds(200)), std::vector<DeviceEvent>{});
}

TEST_F(DeviceWatchFolder, SocketPresentAtStartIsNoEvent) {
  const auto dir = root_ / "wireguard";
  std::filesystem::create_directories(dir);
  touch(dir / (name_ + ".sock"));
  start(dir);
  watch_.reset();  // stops at once, without an event
  // A count of 0 returns without waiting, which is enough because the stopped watch can add
  // nothing more.
  EXPECT_EQ(take(0), std::vector<DeviceEvent>{});
}

TEST(DeviceWatch, NameTheKernelCannotHold) {
  // Twenty characters exceed the 15 that fit in IFNAMSIZ with the NUL, so start must return an
  // error instead of watching a name no link can have.
  auto watch = DeviceWatch::start(std::string(20, 'x'), [](DeviceEvent) {});
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().code, ERANGE);
  EXPECT_EQ(watch.error().text,
            "failed to watch interface xxxxxxxxxxxxxxxxxxxx: numerical result out of range");
}

TEST(DeviceWatch, EventNames) {
  using enum DeviceEvent;
  // The names are compared as exact text, so changing how an event is spelled fails here.
  EXPECT_EQ(deviceEventName(LinkRemoved), "LinkRemoved");
  EXPECT_EQ(deviceEventName(SocketVanished), "SocketVanished");
  EXPECT_EQ(deviceEventName(Overrun), "Overrun");
}

}  // namespace
}  // namespace wgk::linkwire
