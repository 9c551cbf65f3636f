// One peer change by WG_CMD_SET_DEVICE on a kept generic netlink socket, as the agent sends it:
// shared by kernel_tool's raw client and the relay's kernel mode (both link -lmnl).
#ifndef WGKEEPER_BENCH_GENL_PEER_H
#define WGKEEPER_BENCH_GENL_PEER_H

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct genl_peer {
  struct mnl_socket* nl;
  unsigned seq;
  uint16_t family;
  char buf[32768];  // the size the kernel fills dump messages to
};

struct genl_net {
  uint16_t family;  // AF_INET or AF_INET6
  uint8_t addr[16];
  uint8_t cidr;
};

static int genl_family_cb(const struct nlmsghdr* nlh, void* data) {
  struct genl_peer* g = data;
  struct nlattr* attr;
  mnl_attr_for_each(attr, nlh, sizeof(struct genlmsghdr)) {
    if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID) g->family = mnl_attr_get_u16(attr);
  }
  return MNL_CB_OK;
}

static struct nlmsghdr* genl_start(struct genl_peer* g, uint16_t type, uint16_t flags, uint8_t cmd,
                                   uint8_t version) {
  struct nlmsghdr* nlh = mnl_nlmsg_put_header(g->buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  struct genlmsghdr* h = mnl_nlmsg_put_extra_header(nlh, sizeof *h);
  h->cmd = cmd;
  h->version = version;
  return nlh;
}

// Sends the request in g->buf and runs cb over the reply up to its end; -1 when the socket
// failed or the kernel refused.
static int genl_round_trip(struct genl_peer* g, struct nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  unsigned my = nlh->nlmsg_seq = g->seq++;
  if (mnl_socket_sendto(g->nl, nlh, nlh->nlmsg_len) < 0) return -1;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(g->nl, g->buf, sizeof g->buf);
    if (n < 0) return -1;
    int rc = mnl_cb_run(g->buf, (size_t)n, my, mnl_socket_get_portid(g->nl), cb, data);
    if (rc < 0) return -1;
    if (rc == MNL_CB_STOP) return 0;
  }
}

// Bound, the family resolved: 0, or -1.
static int genl_open(struct genl_peer* g) {
  g->seq = 1;
  g->family = 0;
  g->nl = mnl_socket_open(NETLINK_GENERIC);
  if (!g->nl || mnl_socket_bind(g->nl, 0, MNL_SOCKET_AUTOPID) < 0) return -1;
  struct nlmsghdr* nlh = genl_start(g, GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  if (genl_round_trip(g, nlh, genl_family_cb, g) != 0 || !g->family) return -1;
  return 0;
}

// Adds the peer with its networks, or removes it; acknowledged: 0, or -1.
static int genl_set_peer(struct genl_peer* g, const char* ifname, const uint8_t key[32], int remove,
                         const struct genl_net* nets, size_t count) {
  struct nlmsghdr* nlh = genl_start(g, g->family, NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname);
  struct nlattr* peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
  struct nlattr* peer = mnl_attr_nest_start(nlh, 0);
  mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, 32, key);
  if (remove) {
    mnl_attr_put_u32(nlh, WGPEER_A_FLAGS, WGPEER_F_REMOVE_ME);
  } else {
    struct nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
    for (size_t i = 0; i < count; i++) {
      struct nlattr* ip = mnl_attr_nest_start(nlh, 0);
      mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, nets[i].family);
      mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, nets[i].family == AF_INET ? 4 : 16, nets[i].addr);
      mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, nets[i].cidr);
      mnl_attr_nest_end(nlh, ip);
    }
    mnl_attr_nest_end(nlh, ips);
  }
  mnl_attr_nest_end(nlh, peer);
  mnl_attr_nest_end(nlh, peers);
  return genl_round_trip(g, nlh, NULL, NULL);
}

#endif
