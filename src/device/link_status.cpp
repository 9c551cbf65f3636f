/*
 * Asks the kernel over rtnetlink for a link's index and up flag, then for its addresses. Both
 * steps share one socket and one receive buffer, and the index from the link reply picks the
 * addresses out of the dump, so their order is fixed. A dump flagged as interrupted is thrown away
 * and asked for again, and a failed step ends the query with an error rather than a partial
 * result.
 */
#include "device/link_status.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "common/errno_text.hpp"
#include "device/link_wire.hpp"
#include "device/netlink_util.hpp"
#include "device/rtnl_wire.hpp"

namespace wgk {
namespace {

// The socket is this query's own, so fixed sequence numbers cannot meet another request's.
constexpr std::uint32_t kLinkSeq = 1;
// The attempts send 2, 3 and 4, all different from the link request's 1, so replies on the shared
// socket can be told apart.
constexpr std::uint32_t kFirstDumpSeq = 2;
constexpr int kDumpAttempts = 3;

constexpr std::size_t kReceiveBuffer = 64 * 1024;

}  // namespace

Result<LinkStatus> queryLinkStatus(const std::string& name) {
  auto request = rtnl::buildGetLink(name, kLinkSeq);
  if (!request) return tl::unexpected(request.error());
  auto nl = openNetlinkSocket(NETLINK_ROUTE);
  if (!nl) return tl::unexpected(nl.error());
  // Lets the kernel keep the dump to our link; without it (older kernels) the filter below does.
  int strict = 1;
  setsockopt(nl->get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict,
             sizeof strict);
  std::vector<std::uint8_t> buffer(kReceiveBuffer);

  std::optional<LinkStatus> status;
  Status got = netlinkRoundTrip(nl->get(), *request, buffer, [&](std::span<const std::uint8_t> d) {
    return walkNetlinkReply(d, kLinkSeq, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return ok();
      auto link = linkwire::parseLinkMessage(nlh);
      if (!link) return malformedNetlinkReply();
      status = LinkStatus{link->index, (link->flags & IFF_UP) != 0, {}};
      return ok();
    });
  });
  if (!got) return tl::unexpected(got.error());
  // The exchange succeeded but held no link message; callers get the same code as for a link the
  // kernel reports missing.
  if (!status) return errnoError(ENODEV);

  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    const std::uint32_t seq = kFirstDumpSeq + static_cast<std::uint32_t>(attempt);
    bool interrupted = false;
    // Drops what an interrupted attempt collected, or the retry would list those addresses twice.
    status->addresses.clear();
    Status dumped =
        netlinkRoundTrip(nl->get(), linkwire::buildGetAddressDump(status->index, seq), buffer,
                         [&](std::span<const std::uint8_t> d) {
                           return walkNetlinkReply(d, seq, [&](const nlmsghdr* nlh) -> Status {
                             // Tested before the type filter, so a flagged message of another type
                             // counts too.
                             if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                             if (nlh->nlmsg_type != RTM_NEWADDR) return ok();
                             auto address = linkwire::parseAddressMessage(nlh);
                             if (!address) return malformedNetlinkReply();
                             // An address message without a usable prefix is skipped, not treated
                             // as an error.
                             if (address->index == status->index && address->prefix) {
                               status->addresses.push_back(*address->prefix);
                             }
                             return ok();
                           });
                         });
    if (!dumped) return tl::unexpected(dumped.error());
    if (!interrupted) return std::move(*status);
  }
  return errnoError(EAGAIN);
}

}  // namespace wgk
