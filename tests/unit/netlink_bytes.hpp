/*
 * Builds netlink messages as byte vectors, from the inside out: values become attribute payloads,
 * attributes are joined or nested, and a header goes in front last. The order matters because the
 * length at the front is computed from the finished payload. Integers are written low byte first,
 * which is the host order netlink uses on little-endian machines.
 */
#pragma once

// A netlink encoder of the tests' own, written from the wire format rather than from libmnl, so
// the code under test is checked against an independent reading.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "common/key.hpp"

namespace wgk::netlink_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& out, std::uint16_t v) {
  out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
inline void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// The length counts the 4-byte header and the payload but not the padding: a one-byte payload has
// length 5 and takes 8 bytes. It is a 16-bit field, so a payload can have at most 65531 bytes.
inline Bytes attr(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  putU16(out, static_cast<std::uint16_t>(4 + payload.size()));
  putU16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}
inline Bytes u8(std::uint8_t v) {
  return {v};
}
inline Bytes u16(std::uint16_t v) {
  Bytes b;
  putU16(b, v);
  return b;
}
inline Bytes u32(std::uint32_t v) {
  Bytes b;
  putU32(b, v);
  return b;
}
inline Bytes u64(std::uint64_t v) {
  Bytes b;
  putU32(b, std::uint32_t(v));
  putU32(b, std::uint32_t(v >> 32));
  return b;
}
// The closing zero is part of the payload, so "wg0" counts as 4 bytes.
inline Bytes str(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// Adds no padding of its own; parts made by attr already end on a 4-byte boundary.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes nest(std::uint16_t type, const Bytes& children) {
  return attr(type | NLA_F_NESTED, children);
}
inline Bytes nest(std::uint16_t type, std::initializer_list<Bytes> children) {
  return nest(type, cat(children));
}
inline Bytes keyBytes(const WireGuardKey& key) {
  return Bytes(key.bytes.begin(), key.bytes.end());
}

inline Bytes message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                     const Bytes& payload) {
  Bytes out;
  putU32(out, static_cast<std::uint32_t>(16 + payload.size()));
  putU16(out, type);
  putU16(out, flags);
  putU32(out, seq);
  // The port id, the last field of the 16-byte header.
  putU32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline Bytes genl(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd,
                  const Bytes& attrs) {
  // The generic netlink header is four bytes: the command, version 1 and two reserved zeros.
  return message(type, flags, seq, cat({{cmd, 1, 0, 0}, attrs}));
}
// The error (0: an acknowledgement), then the header of the request it answers.
inline Bytes errorReply(std::uint32_t seq, int error) {
  // The error keeps its sign bits, so a negative errno can be passed as the kernel sends it: -1
  // becomes four 0xff bytes.
  return message(NLMSG_ERROR, 0, seq,
                 cat({u32(static_cast<std::uint32_t>(error)), message(0, 0, seq, {})}));
}
inline Bytes doneReply(std::uint32_t seq, int error = 0) {
  return message(NLMSG_DONE, NLM_F_MULTI, seq, u32(static_cast<std::uint32_t>(error)));
}

// The span does not own the bytes, so b must outlive it.
inline std::span<const std::uint8_t> view(const Bytes& b) {
  return {b.data(), b.size()};
}

}  // namespace wgk::netlink_bytes
