/*
 * Turns rtnetlink messages and inotify masks into device events, and builds the address dump
 * request. The parsers check lengths before reading and give an empty result for what they cannot
 * use. The two event functions compare each change with a track the caller owns and update it as
 * they go, so changes must be handed over in the order they arrived. Nothing here touches a socket
 * or a watch: the caller does the reading and acts on a request to re-arm.
 */
#include "device/link_wire.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <cstring>

namespace wgk::linkwire {
namespace {

// mnl_nlmsg_ok compares nlmsg_len as a signed int, so a huge length would pass as fitting.
bool messageFits(const nlmsghdr* nlh, int len) {
  // The remaining length is tested first, so the header is not read past the end and the cast
  // never sees a negative number. Stepping over a 17-byte last message subtracts its aligned 20
  // and leaves -3, which ends the walk here.
  return len >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<unsigned>(len);
}

// The name points into the message, so it is valid only until the receive buffer is reused.
struct LinkAttributes {
  std::optional<std::string_view> name;
  bool bad = false;
};

int linkAttribute(const nlattr* attr, void* data) {
  auto* out = static_cast<LinkAttributes*>(data);
  if (mnl_attr_get_type(attr) != IFLA_IFNAME) return MNL_CB_OK;
  if (mnl_attr_validate(attr, MNL_TYPE_STRING) < 0) {
    out->bad = true;
    return MNL_CB_STOP;
  }
  const char* text = mnl_attr_get_str(attr);
  std::size_t size = mnl_attr_get_payload_len(attr);
  // The payload may come without a terminator, so the length is bounded by it: "wg0" with its zero
  // byte is 4 bytes and gives 3 characters.
  out->name = std::string_view(text, strnlen(text, size));
  return MNL_CB_OK;
}

// The size must be set before the attributes are parsed; both pointers lead into the message.
struct AddressAttributes {
  std::size_t size = 0;  // of an address of the message's family
  const void* local = nullptr;
  const void* address = nullptr;
};

int addressAttribute(const nlattr* attr, void* data) {
  auto* out = static_cast<AddressAttributes*>(data);
  // An attribute of another size is passed over, so the later copy of exactly this many bytes
  // stays inside the payload.
  if (mnl_attr_get_payload_len(attr) != out->size) return MNL_CB_OK;
  switch (mnl_attr_get_type(attr)) {
    case IFA_LOCAL:
      out->local = mnl_attr_get_payload(attr);
      break;
    case IFA_ADDRESS:
      out->address = mnl_attr_get_payload(attr);
      break;
  }
  return MNL_CB_OK;
}

}  // namespace

// An empty result covers foreign types, short messages and bad names alike: queryLinkStatus takes
// it as a malformed reply, linkEventFor ignores it.
std::optional<LinkMessage> parseLinkMessage(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return std::nullopt;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // Bridge ports and IPv6 device settings come as link messages of their own families; an
  // AF_BRIDGE RTM_DELLINK is a port leaving its bridge, not the link going.
  if (ifi->ifi_family != AF_UNSPEC) return std::nullopt;
  LinkAttributes attrs;
  mnl_attr_parse(nlh, sizeof(ifinfomsg), linkAttribute, &attrs);
  if (attrs.bad) return std::nullopt;
  return LinkMessage{ifi->ifi_index, ifi->ifi_flags, attrs.name};
}

// An empty result means the message is unusable; a result with an empty prefix still names the
// link, which is enough to report a removal.
std::optional<AddressMessage> parseAddressMessage(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) return std::nullopt;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  AddressAttributes attrs;
  if (ifa->ifa_family == AF_INET) {
    attrs.size = 4;
  } else if (ifa->ifa_family == AF_INET6) {
    attrs.size = 16;
  } else {
    return std::nullopt;
  }
  AddressMessage message{static_cast<int>(ifa->ifa_index), std::nullopt};
  mnl_attr_parse(nlh, sizeof(ifaddrmsg), addressAttribute, &attrs);
  // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the local
  // one wins. IPv6 addresses without a peer carry only IFA_ADDRESS.
  const void* bytes = attrs.local != nullptr ? attrs.local : attrs.address;
  // The longest prefix is 4 * 8 = 32 bits for IPv4 and 16 * 8 = 128 for IPv6.
  if (bytes != nullptr && ifa->ifa_prefixlen <= attrs.size * 8) {
    IpPrefix prefix;
    prefix.family = ifa->ifa_family;
    std::memcpy(prefix.addr.data(), bytes, attrs.size);
    prefix.prefixLen = ifa->ifa_prefixlen;
    message.prefix = prefix;
  }
  return message;
}

// Asks for both families. The index narrows the dump only under strict checking, so the reader
// must still compare indexes.
std::vector<std::uint8_t> buildGetAddressDump(int index, std::uint32_t seq) {
  std::vector<std::uint8_t> buffer(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifaddrmsg)), 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

std::optional<DeviceEvent> linkEventFor(const nlmsghdr* nlh, LinkTrack& track) {
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK: {
      auto link = parseLinkMessage(nlh);
      if (!link) return std::nullopt;
      const bool up = (link->flags & IFF_UP) != 0;
      // The index is compared before the name because a rename keeps it: if index 7 is tracked as
      // wg0 and now reports wg1, our link is gone.
      if (track.index == link->index) {
        if (link->name && *link->name != track.name) {
          track.index.reset();
          track.up = false;
          return DeviceEvent::LinkRemoved;
        }
        const bool wasUp = track.up;
        track.up = up;
        // Only the step from up to down is an event; coming up is just recorded, so that the next
        // fall is noticed.
        if (wasUp && !up) return DeviceEvent::LinkDown;
        return std::nullopt;
      }
      // A message without a name never matches. A match under a new index replaces the old one,
      // even if its removal was not seen.
      if (link->name != track.name) return std::nullopt;
      track.index = link->index;
      track.up = up;
      return DeviceEvent::LinkCreated;
    }
    case RTM_DELLINK: {
      auto link = parseLinkMessage(nlh);
      if (!link) return std::nullopt;
      // With an index known, a removal under our name but another index is of a link we have
      // already seen go.
      bool ours = track.index ? link->index == *track.index : link->name == track.name;
      // With no index known the name alone decides, so the removal of a link whose creation was
      // missed is still reported.
      if (!ours) return std::nullopt;
      track.index.reset();
      track.up = false;
      return DeviceEvent::LinkRemoved;
    }
    case RTM_DELADDR: {
      auto address = parseAddressMessage(nlh);
      // While no index is known nothing matches, and address removals are dropped.
      if (!address || track.index != address->index) return std::nullopt;
      return DeviceEvent::AddressRemoved;
    }
    default:
      return std::nullopt;
  }
}

// Stops at the first message that does not fit and leaves the rest of the datagram unread. The
// track is already updated when each event is emitted.
void readLinkNotifications(std::span<const std::uint8_t> datagram, LinkTrack& track,
                           const std::function<void(DeviceEvent)>& emit) {
  int len = static_cast<int>(datagram.size());
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  for (; messageFits(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (auto event = linkEventFor(nlh, track)) emit(*event);
  }
}

std::uint32_t socketFolderMask() {
  return IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
         IN_ONLYDIR;
}

// Deletions inside an ancestor are not asked for: only the arrival of the awaited folder matters
// there.
std::uint32_t ancestorFolderMask() {
  return IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

FolderDecision socketEventFor(WatchedFolder folder, std::uint32_t mask, std::string_view name,
                              SocketTrack& track) {
  // An overflow belongs to no single watch, so it is handled before the folder and name are looked
  // at. The track stays as it is for the re-arm to correct.
  if (mask & IN_Q_OVERFLOW) return {DeviceEvent::Overrun, true};
  // The watched folder itself went (deleted, moved, unmounted); IN_IGNORED follows each.
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
    // Clearing the flag keeps the loss from being reported twice: IN_DELETE_SELF gives
    // SocketVanished, and the IN_IGNORED after it only asks for a re-arm.
    if (folder == WatchedFolder::Socket && track.present) {
      track.present = false;
      return {DeviceEvent::SocketVanished, true};
    }
    return {std::nullopt, true};
  }
  if (folder == WatchedFolder::Ancestor) {
    // A plain file of the awaited name does not count, since the socket folder's path cannot lead
    // through it.
    bool awaited =
        (mask & (IN_CREATE | IN_MOVED_TO)) && (mask & IN_ISDIR) && name == track.awaitedChild;
    return {std::nullopt, awaited};
  }
  if (name != track.fileName) return {};
  // A change the last re-arm's look has already reported is no news. A file moved onto the
  // name, though, replaces the old one without a removal of its own.
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    // With the socket known as present, IN_CREATE is dropped but IN_MOVED_TO gives SocketAppeared
    // again.
    if (track.present && !(mask & IN_MOVED_TO)) return {};
    track.present = true;
    return {DeviceEvent::SocketAppeared, false};
  }
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (!track.present) return {};
    track.present = false;
    return {DeviceEvent::SocketVanished, false};
  }
  return {};
}

}  // namespace wgk::linkwire
