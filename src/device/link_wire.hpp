#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/netaddr.hpp"
#include "device/link_watch.hpp"

namespace wgk::linkwire {

// An RTM_NEWLINK or RTM_DELLINK of the link family (AF_UNSPEC). `name` points into the message.
struct LinkMessage {
  int index = 0;
  unsigned flags = 0;  // IFF_*
  std::optional<std::string_view> name;
};
// None for a message of another type or family, or one too short for its header or with an
// IFLA_IFNAME that is no string.
std::optional<LinkMessage> parseLinkMessage(const nlmsghdr* nlh);

// An RTM_NEWADDR or RTM_DELADDR: the address as assigned, IFA_LOCAL where there is one (on a
// point-to-point link IFA_ADDRESS is the peer's), else IFA_ADDRESS.
struct AddressMessage {
  int index = 0;
  std::optional<IpPrefix> prefix;  // none when neither attribute has the family's length
};
// None for a message of another type or family, or one too short for its header.
std::optional<AddressMessage> parseAddressMessage(const nlmsghdr* nlh);

// RTM_GETADDR dump of both families, asking the kernel to keep to link `index`.
std::vector<std::uint8_t> buildGetAddressDump(int index, std::uint32_t seq);

// What the watch knows of its link between notifications.
struct LinkTrack {
  std::string name;
  std::optional<int> index;  // none while there is no link of the name
  bool up = false;
};

// The event one rtnetlink notification means for the tracked link, bringing `track` up to date.
// A link is ours by index; a link of our name under another index is a new one, and ours under
// another name is gone. Address changes carry no name, so they count only while the index is
// known.
std::optional<DeviceEvent> linkEventFor(const nlmsghdr* nlh, LinkTrack& track);

// Every event of one received datagram of notifications, in order. A message that does not fit
// ends the walk.
void readLinkNotifications(std::span<const std::uint8_t> datagram, LinkTrack& track,
                           const std::function<void(DeviceEvent)>& emit);

// Which of the watch's two inotify watches an event came from: the socket folder itself, or
// (while that folder is missing) its nearest existing ancestor.
enum class WatchedFolder { Socket, Ancestor };

struct SocketTrack {
  std::string fileName;      // "wg0.sock"
  std::string awaitedChild;  // with an ancestor watch: the next folder on the way down
  bool present = false;
};

struct FolderDecision {
  std::optional<DeviceEvent> event;
  bool rearm = false;  // place the watches again and compare the socket's presence with track
};

// What one inotify event says about the socket, bringing `track` up to date: an event only when
// the socket's presence changes, or when a file is moved onto a present one (a replacement). A
// queue overflow is an overrun and a re-arm; the socket folder going, or the awaited folder
// appearing, is a re-arm, with the socket vanished when it was there.
FolderDecision socketEventFor(WatchedFolder folder, std::uint32_t mask, std::string_view name,
                              SocketTrack& track);

// The inotify masks the watch uses for the two kinds of folder.
std::uint32_t socketFolderMask();
std::uint32_t ancestorFolderMask();

}  // namespace wgk::linkwire
