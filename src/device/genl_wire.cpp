#include "device/genl_wire.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/errno_text.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

constexpr std::size_t kGenlHeaderSize = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(genlmsghdr));
constexpr std::size_t kNestSize = MNL_ATTR_HDRLEN;

constexpr std::size_t attrSize(std::size_t payload) {
  return MNL_ATTR_HDRLEN + MNL_ALIGN(payload);
}

constexpr std::size_t addrLen(int family) {
  return family == AF_INET ? 4 : 16;
}

// One allowed network: its nest, family, address and prefix length.
constexpr std::size_t allowedIpSize(int family) {
  return kNestSize + attrSize(sizeof(std::uint16_t)) + attrSize(addrLen(family)) +
         attrSize(sizeof(std::uint8_t));
}

// A peer's nest with its key and, for a removal, its flags.
constexpr std::size_t peerHeaderSize(bool remove) {
  return kNestSize + attrSize(WG_KEY_LEN) + (remove ? attrSize(sizeof(std::uint32_t)) : 0);
}

// What a peer's first part holds beyond its header: its endpoint and keepalive.
std::size_t peerExtrasSize(const PeerChange& peer) {
  if (peer.Remove) return 0;
  std::size_t size = 0;
  if (peer.Endpoint) {
    size += attrSize(peer.Endpoint->family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  if (peer.PersistentKeepalive) size += attrSize(sizeof(std::uint16_t));
  return size;
}

bool putEndpoint(nlmsghdr* nlh, std::size_t size, const PeerEndpoint& endpoint) {
  if (endpoint.family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(endpoint.port);
    std::memcpy(&sa.sin_addr, endpoint.addr.data(), 4);
    return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof sa, &sa);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(endpoint.port);
  std::memcpy(&sa.sin6_addr, endpoint.addr.data(), 16);
  return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof sa, &sa);
}

nlmsghdr* startGenl(NetlinkMessage& buf, std::size_t size, std::uint16_t type, std::uint16_t flags,
                    std::uint32_t seq, std::uint8_t cmd, std::uint8_t version) {
  buf.assign(size, 0);  // also zeroes the padding that libmnl leaves as it is
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

Status checkIfname(const std::string& ifname) {
  // A NUL inside would silently name a different device; the kernel refuses longer names anyway.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find('\0') != std::string::npos) {
    return fail("invalid interface name \"" + ifname + "\"", EINVAL);
  }
  return ok();
}

Status checkSettings(const DeviceSettings& settings) {
  if (Status st = checkListenPort(settings); !st) return st;
  for (const PeerChange& peer : settings.Peers) {
    if (peer.Remove) continue;
    if (peer.Endpoint && peer.Endpoint->family != AF_INET && peer.Endpoint->family != AF_INET6) {
      return fail("invalid endpoint address family " + std::to_string(peer.Endpoint->family),
                  EINVAL);
    }
    for (const IpPrefix& ip : peer.AllowedIPs) {
      if (ip.family != AF_INET && ip.family != AF_INET6) {
        return fail("invalid allowed IP address family " + std::to_string(ip.family), EINVAL);
      }
      if (ip.prefixLen > addrLen(ip.family) * 8) {
        return fail("invalid allowed IP prefix length " + std::to_string(ip.prefixLen), EINVAL);
      }
    }
  }
  return ok();
}

// One allowed network, or nothing and false when it does not fit in `size` bytes.
bool putAllowedIp(nlmsghdr* nlh, std::size_t size, const IpPrefix& ip) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (!nest) return false;
  if (!mnl_attr_put_u16_check(nlh, size, WGALLOWEDIP_A_FAMILY,
                              static_cast<std::uint16_t>(ip.family)) ||
      !mnl_attr_put_check(nlh, size, WGALLOWEDIP_A_IPADDR, addrLen(ip.family), ip.addr.data()) ||
      !mnl_attr_put_u8_check(nlh, size, WGALLOWEDIP_A_CIDR_MASK, ip.prefixLen)) {
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

tl::unexpected<Error> malformed() {
  return malformedNetlinkReply();
}

template <class F>
Status forEachGenlAttr(const nlmsghdr* nlh, F f) {
  return forEachMessageAttr(nlh, sizeof(genlmsghdr), f);
}

// The walk over a reply, with each data message checked to carry a generic netlink header.
template <class OnData>
Result<ReplyProgress> walkReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                OnData onData) {
  return walkNetlinkReply(bytes, seq, [&](const nlmsghdr* nlh) -> Status {
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return malformed();
    return onData(nlh);
  });
}

// "192.0.2.1:51820" or "[2001:db8::1]:51820" into `out`.
Status readEndpoint(const nlattr* attr, std::string& out) {
  const std::size_t len = attrPayloadLen(attr);
  const void* payload = attrPayload(attr);
  IpPrefix ip;
  std::uint16_t port = 0;
  if (len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sa;
    std::memcpy(&sa, payload, sizeof sa);
    if (sa.sin6_family != AF_INET6) return malformed();
    ip.family = AF_INET6;
    std::memcpy(ip.addr.data(), &sa.sin6_addr, 16);
    port = ntohs(sa.sin6_port);
  } else if (len >= sizeof(sockaddr_in)) {
    sockaddr_in sa;
    std::memcpy(&sa, payload, sizeof sa);
    if (sa.sin_family != AF_INET) return malformed();
    ip.family = AF_INET;
    std::memcpy(ip.addr.data(), &sa.sin_addr, 4);
    port = ntohs(sa.sin_port);
  } else {
    return malformed();
  }
  const std::string text = prefixToString(ip);
  out.clear();
  if (ip.family == AF_INET6) out.push_back('[');
  out.append(text, 0, text.rfind('/'));
  if (ip.family == AF_INET6) out.push_back(']');
  out.push_back(':');
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  return ok();
}

Status appendAllowedIps(const nlattr* list, std::vector<IpPrefix>& out) {
  return forEachNested(list, [&](const nlattr* nest) -> Status {
    IpPrefix ip;
    bool haveAddr = false, haveMask = false;
    Status st = forEachNested(nest, [&](const nlattr* attr) -> Status {
      const std::size_t n = attrPayloadLen(attr);
      switch (attrType(attr)) {
        case WGALLOWEDIP_A_FAMILY:
          if (n != sizeof(std::uint16_t)) return malformed();
          ip.family = attrValue<std::uint16_t>(attr);
          break;
        case WGALLOWEDIP_A_IPADDR:
          if (n != 4 && n != 16) return malformed();
          std::memcpy(ip.addr.data(), attrPayload(attr), n);
          haveAddr = true;
          break;
        case WGALLOWEDIP_A_CIDR_MASK:
          if (n != sizeof(std::uint8_t)) return malformed();
          ip.prefixLen = attrValue<std::uint8_t>(attr);
          haveMask = true;
          break;
        default:
          break;
      }
      return ok();
    });
    if (!st) return st;
    if ((ip.family != AF_INET && ip.family != AF_INET6) || !haveAddr || !haveMask) {
      return malformed();
    }
    out.push_back(ip);
    return ok();
  });
}

// The peer's key, which the kernel puts first in its nest, though any place will do.
const nlattr* peerKey(const nlattr* peerNest) {
  const nlattr* found = nullptr;
  (void)forEachNested(peerNest, [&](const nlattr* attr) -> Status {
    if (attrType(attr) != WGPEER_A_PUBLIC_KEY) return ok();
    found = attr;
    return fail("", 0);  // found: the walk ends here
  });
  return found;
}

// One peer part's attributes into `peer`: all of them for a first part, the networks (added to
// those before) for a continuation, which carries only the key and networks.
Status readPeerAttrs(const nlattr* peerNest, PeerState& peer) {
  return forEachNested(peerNest, [&](const nlattr* attr) -> Status {
    const std::size_t n = attrPayloadLen(attr);
    switch (attrType(attr)) {
      case WGPEER_A_RX_BYTES:
        if (n != sizeof(std::uint64_t)) return malformed();
        peer.RxBytes = static_cast<std::int64_t>(attrValue<std::uint64_t>(attr));
        break;
      case WGPEER_A_TX_BYTES:
        if (n != sizeof(std::uint64_t)) return malformed();
        peer.TxBytes = static_cast<std::int64_t>(attrValue<std::uint64_t>(attr));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        __kernel_timespec when;
        if (n != sizeof when) return malformed();
        std::memcpy(&when, attrPayload(attr), sizeof when);
        peer.LastHandshake = when.tv_sec;
        break;
      }
      case WGPEER_A_ENDPOINT:
        return readEndpoint(attr, peer.Endpoint);
      case WGPEER_A_ALLOWEDIPS:
        return appendAllowedIps(attr, peer.AllowedIPs);
      default:
        break;
    }
    return ok();
  });
}

// A device attribute of a dump other than its peers and public key: the private key and the
// listen port are read, the rest skipped.
Status readDeviceAttr(const nlattr* attr, std::optional<WireGuardKey>& privateKey,
                      std::optional<std::int64_t>& listenPort) {
  switch (attrType(attr)) {
    case WGDEVICE_A_PRIVATE_KEY:
      if (mnl_attr_validate2(attr, MNL_TYPE_BINARY, WG_KEY_LEN) < 0) return malformed();
      std::memcpy(privateKey.emplace().bytes.data(), attrPayload(attr), WG_KEY_LEN);
      break;
    case WGDEVICE_A_LISTEN_PORT:
      if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return malformed();
      listenPort = attrValue<std::uint16_t>(attr);
      break;
    default:
      break;
  }
  return ok();
}

// The walk over a get-device reply that both of its readers share. Device attributes go to
// `sink.device()` (a DeviceHeader or a DeviceState), and each peer part to the PeerState that
// `sink.peerFor(key)` gives for its key: a fresh one, or the one it continues. Keys are unique on
// a device, so the same key twice in a row is one peer that did not fit a single message.
template <class Sink>
Result<ReplyProgress> walkDeviceReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                      std::uint16_t familyId, Sink& sink) {
  return walkReply(bytes, seq, [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != familyId) return malformed();
    return forEachGenlAttr(nlh, [&](const nlattr* attr) -> Status {
      const auto type = attrType(attr);
      if (type == WGDEVICE_A_PUBLIC_KEY) {
        if (mnl_attr_validate2(attr, MNL_TYPE_BINARY, WG_KEY_LEN) < 0) return malformed();
        std::memcpy(sink.device().PublicKey.emplace().bytes.data(), attrPayload(attr), WG_KEY_LEN);
        return ok();
      }
      if (type != WGDEVICE_A_PEERS) {
        return readDeviceAttr(attr, sink.device().PrivateKey, sink.device().ListenPort);
      }
      return forEachNested(attr, [&](const nlattr* peerNest) -> Status {
        const nlattr* key = peerKey(peerNest);
        if (!key || attrPayloadLen(key) != WG_KEY_LEN) return malformed();
        return readPeerAttrs(peerNest, sink.peerFor(attrPayload(key)));
      });
    });
  });
}

bool sameKey(const WireGuardKey& key, const void* bytes) {
  return std::memcmp(key.bytes.data(), bytes, WG_KEY_LEN) == 0;
}

// Peers appended to a whole state.
struct StateSink {
  DeviceState& state;

  DeviceState& device() { return state; }
  PeerState& peerFor(const void* key) {
    if (state.Peers.empty() || !sameKey(state.Peers.back().PublicKey, key)) {
      PeerState& fresh = state.Peers.emplace_back();
      std::memcpy(fresh.PublicKey.bytes.data(), key, WG_KEY_LEN);
    }
    return state.Peers.back();
  }
};

}  // namespace

// Peers read into the one room, each handed over as the next one starts. The kernel writes the
// device's attributes before the peers of the dump's first message, so the header is whole when
// the first peer starts, and is handed then.
struct GetDeviceDumpReader::Sink {
  GetDeviceDumpReader& reader;

  DeviceHeader& device() { return reader.header_; }
  PeerState& peerFor(const void* key) {
    PeerState& peer = reader.peer_;
    if (reader.holding_ && sameKey(peer.PublicKey, key)) return peer;
    reader.handHeld();
    // What the last peer had goes, what it took stays: no allocation for a peer like the last.
    peer.RxBytes = peer.TxBytes = peer.LastHandshake = 0;
    peer.AllowedIPs.clear();
    peer.Endpoint.clear();
    std::memcpy(peer.PublicKey.bytes.data(), key, WG_KEY_LEN);
    reader.holding_ = true;
    return peer;
  }
};

GetDeviceDumpReader::GetDeviceDumpReader(DumpVisitor& visitor, PeerState& room)
    : visitor_(visitor), peer_(room) {}

void GetDeviceDumpReader::handHeld() {
  if (!headerHanded_) {
    visitor_.device(header_);
    headerHanded_ = true;
  }
  if (holding_) visitor_.peer(peer_);
  holding_ = false;
}

Result<ReplyProgress> GetDeviceDumpReader::feed(std::span<const std::uint8_t> bytes,
                                                std::uint32_t seq, std::uint16_t familyId) {
  Sink sink{*this};
  auto progress = walkDeviceReply(bytes, seq, familyId, sink);
  // Only the dump's end says the last peer has had all of its parts.
  if (progress && *progress == ReplyProgress::Done) handHeld();
  return progress;
}

NetlinkMessage buildGetFamilyRequest(std::uint32_t seq) {
  NetlinkMessage buf;
  nlmsghdr* nlh = startGenl(buf, kGenlHeaderSize + attrSize(sizeof WG_GENL_NAME), GENL_ID_CTRL,
                            NLM_F_REQUEST | NLM_F_ACK, seq, CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  buf.resize(nlh->nlmsg_len);
  return buf;
}

Result<NetlinkMessage> buildGetDeviceRequest(std::uint16_t familyId, const std::string& ifname,
                                             std::uint32_t seq) {
  if (Status st = checkIfname(ifname); !st) return tl::unexpected(st.error());
  NetlinkMessage buf;
  nlmsghdr* nlh = startGenl(buf, kGenlHeaderSize + attrSize(ifname.size() + 1), familyId,
                            NLM_F_REQUEST | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname.c_str());
  buf.resize(nlh->nlmsg_len);
  return buf;
}

Result<std::vector<NetlinkMessage>> buildSetDeviceMessages(std::uint16_t familyId,
                                                           const std::string& ifname,
                                                           const DeviceSettings& settings,
                                                           std::uint32_t seq,
                                                           std::size_t bufferSize) {
  if (Status st = checkIfname(ifname); !st) return tl::unexpected(st.error());
  if (Status st = checkSettings(settings); !st) return tl::unexpected(st.error());
  const std::size_t base = kGenlHeaderSize + attrSize(ifname.size() + 1);
  std::size_t extras = 0;
  for (const PeerChange& peer : settings.Peers) extras = std::max(extras, peerExtrasSize(peer));
  // Every fresh message must take at least one network of any peer, or splitting would not end.
  if (bufferSize <
          base + kNestSize + peerHeaderSize(true) + extras + kNestSize + allowedIpSize(AF_INET6) ||
      bufferSize > UINT32_MAX) {
    return fail("netlink buffer of " + std::to_string(bufferSize) + " bytes is too small", EINVAL);
  }

  // A change that fits one message whole (a peer or two, nearly always) gets a buffer of the
  // size it can take at most rather than of bufferSize: the splitting never comes into play.
  std::size_t most = base + attrSize(WG_KEY_LEN) + attrSize(sizeof(std::uint16_t)) + kNestSize;
  for (const PeerChange& peer : settings.Peers) {
    most += peerHeaderSize(true) + attrSize(sizeof(std::uint32_t)) + kNestSize +
            peer.AllowedIPs.size() * allowedIpSize(AF_INET6);
    if (most > bufferSize) break;
  }
  const std::size_t allocated = std::min(most, bufferSize);

  std::vector<NetlinkMessage> messages;
  NetlinkMessage buf;
  nlmsghdr* nlh = nullptr;
  nlattr* peersNest = nullptr;
  auto begin = [&] {
    nlh = startGenl(buf, allocated, familyId, NLM_F_REQUEST | NLM_F_ACK,
                    seq + static_cast<std::uint32_t>(messages.size()), WG_CMD_SET_DEVICE,
                    WG_GENL_VERSION);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname.c_str());
    peersNest = nullptr;
  };
  auto finish = [&] {
    if (peersNest) mnl_attr_nest_end(nlh, peersNest);
    buf.resize(nlh->nlmsg_len);
    messages.push_back(std::move(buf));
  };
  // Puts the peer's key (and removal flag) with as many of its networks from `next` on as fit,
  // at least one when any are left. When even that does not fit, the message is left as it was.
  auto putPeer = [&](const PeerChange& peer, std::size_t count, std::size_t& next) {
    nlattr* opened = nullptr;
    if (!peersNest) {
      peersNest = opened = mnl_attr_nest_start_check(nlh, bufferSize, WGDEVICE_A_PEERS);
      if (!opened) return false;
    }
    nlattr* peerNest = mnl_attr_nest_start_check(nlh, bufferSize, 0);
    auto cancel = [&] {
      if (nlattr* outer = opened ? opened : peerNest) mnl_attr_nest_cancel(nlh, outer);
      if (opened) peersNest = nullptr;
      return false;
    };
    if (!peerNest ||
        !mnl_attr_put_check(nlh, bufferSize, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN,
                            peer.PublicKey.bytes.data()) ||
        (peer.Remove &&
         !mnl_attr_put_u32_check(nlh, bufferSize, WGPEER_A_FLAGS, WGPEER_F_REMOVE_ME)) ||
        // Only the first part replaces: a part continued in a later message adds to it.
        (!peer.Remove && peer.ReplaceAllowedIPs && next == 0 &&
         !mnl_attr_put_u32_check(nlh, bufferSize, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS))) {
      return cancel();
    }
    // Like the flag, only once: the first part.
    if (!peer.Remove && next == 0 &&
        ((peer.Endpoint && !putEndpoint(nlh, bufferSize, *peer.Endpoint)) ||
         (peer.PersistentKeepalive &&
          !mnl_attr_put_u16_check(nlh, bufferSize, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                  *peer.PersistentKeepalive)))) {
      return cancel();
    }
    if (next < count) {
      nlattr* ipsNest = mnl_attr_nest_start_check(nlh, bufferSize, WGPEER_A_ALLOWEDIPS);
      if (!ipsNest || !putAllowedIp(nlh, bufferSize, peer.AllowedIPs[next])) return cancel();
      ++next;
      while (next < count && putAllowedIp(nlh, bufferSize, peer.AllowedIPs[next])) ++next;
      mnl_attr_nest_end(nlh, ipsNest);
    }
    mnl_attr_nest_end(nlh, peerNest);
    return true;
  };

  begin();
  // The minimum size above leaves room for both.
  if (settings.PrivateKey) {
    mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, settings.PrivateKey->bytes.data());
  }
  if (settings.ListenPort) {
    mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, static_cast<std::uint16_t>(*settings.ListenPort));
  }
  for (const PeerChange& peer : settings.Peers) {
    // A removal needs no networks: the kernel drops the peer before it would look at them.
    const std::size_t count = peer.Remove ? 0 : peer.AllowedIPs.size();
    std::size_t next = 0;
    bool written = false;
    while (!written || next < count) {
      written = putPeer(peer, count, next);
      // What did not fit goes on in a fresh message, under the peer's key again.
      if (!written || next < count) {
        finish();
        begin();
      }
    }
  }
  finish();
  return messages;
}

Result<ReplyProgress> parseAckReply(std::span<const std::uint8_t> bytes, std::uint32_t seq) {
  return walkReply(bytes, seq, [](const nlmsghdr*) { return ok(); });
}

Error familyLookupError(Error error) {
  if (error.code != ENOENT) return error;
  return Error{"wireguard generic netlink family unavailable", EOPNOTSUPP};
}

Result<ReplyProgress> parseGetFamilyReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                          std::optional<std::uint16_t>& familyId) {
  auto progress = walkReply(bytes, seq, [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != GENL_ID_CTRL) return malformed();
    return forEachGenlAttr(nlh, [&](const nlattr* attr) -> Status {
      if (attrType(attr) != CTRL_ATTR_FAMILY_ID) return ok();
      if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return malformed();
      familyId = attrValue<std::uint16_t>(attr);
      return ok();
    });
  });
  if (progress && *progress == ReplyProgress::Done && !familyId) return malformed();
  return progress;
}

Result<ReplyProgress> parseGetDeviceReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                          std::uint16_t familyId, DeviceState& state) {
  StateSink sink{state};
  return walkDeviceReply(bytes, seq, familyId, sink);
}

Result<ReplyProgress> parseGetDeviceHeaderReply(std::span<const std::uint8_t> bytes,
                                                std::uint32_t seq, std::uint16_t familyId,
                                                std::optional<DeviceHeader>& header) {
  if (header) return ReplyProgress::Done;
  auto progress = walkReply(bytes, seq, [&](const nlmsghdr* nlh) -> Status {
    if (header) return ok();  // the rest of the dump is the peers'
    if (nlh->nlmsg_type != familyId) return malformed();
    DeviceHeader& got = header.emplace();
    return forEachGenlAttr(nlh, [&](const nlattr* attr) -> Status {
      const auto type = attrType(attr);
      if (type == WGDEVICE_A_PEERS) return ok();
      if (type == WGDEVICE_A_PUBLIC_KEY) {
        if (mnl_attr_validate2(attr, MNL_TYPE_BINARY, WG_KEY_LEN) < 0) return malformed();
        return ok();
      }
      return readDeviceAttr(attr, got.PrivateKey, got.ListenPort);
    });
  });
  if (progress && header) return ReplyProgress::Done;
  if (progress && *progress == ReplyProgress::Done)
    return malformed();  // a dump without its device
  return progress;
}

}  // namespace wgk
