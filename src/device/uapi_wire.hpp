#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/client.hpp"

namespace wgk {

// The userspace configuration protocol's texts, built and parsed without any I/O.

inline constexpr std::string_view kUapiGetRequest = "get=1\n\n";

// "set=1\n", the device fields that are present, one "public_key=" block per peer change, and the
// blank line that ends the request. Keys are lower-case hex. Fails, before anything could be sent,
// on a listen port outside 0-65535.
Result<std::string> buildUapiSetRequest(const DeviceSettings& settings);

// True once `reply` holds a whole reply: the protocol ends every reply with a blank line.
// `scannedFrom` is where the previous call stopped looking, so reading a large reply in pieces
// stays linear.
bool uapiReplyComplete(std::string_view reply, std::size_t& scannedFrom);

// A "get=1" reply read as it arrives: each peer goes to the visitor once its lines are in, and
// only the unfinished last line is ever held. The outcome is parseUapiGetReply's for the same
// reply; on a failure the visitor may have been given part of the dump.
class UapiDumpReader {
 public:
  explicit UapiDumpReader(DumpVisitor& visitor) : visitor_(visitor) {}

  // Takes the whole lines at the start of `data` (what was left over last time and what has
  // arrived since) and returns how many bytes it used. Stops at the blank line that ends the
  // reply, or at a line it cannot read.
  std::size_t feed(std::string_view data);
  // The connection ended: `rest`, what feed() left, is the reply's last line.
  void finish(std::string_view rest);
  bool finished() const { return finished_; }
  // Once finished: success, the device's errno, or the line that could not be read.
  const Status& outcome() const { return outcome_; }

 private:
  void take(std::string_view line);
  void end_();
  void stopWith(tl::unexpected<Error> error);

  DumpVisitor& visitor_;
  DeviceHeader header_;
  PeerState peer_;  // the peer being read; its room serves the next one
  std::optional<std::int64_t> errno_;
  bool inPeer_ = false;
  bool deviceSent_ = false;
  bool finished_ = false;
  Status outcome_ = ok();
};

// The peers of a "get=1" reply, in the device's order, with the device's private key and
// listen port. Keys the program does not use are skipped; a value that does not read as what its
// key names (a key, a number, a network) is a malformed line; a non-zero "errno=" fails with the
// device's error number and its text.
Result<DeviceState> parseUapiGetReply(std::string_view reply);

// Where reading a reply for its device lines has got to; starts zeroed.
struct UapiHeaderScan {
  std::size_t lineStart = 0;
  std::size_t scanned = 0;
};

// True once `reply` holds all the lines of a reply about the device itself: up to its first
// peer's "public_key=" line or, for a device without peers, the whole reply. Reading a large
// reply in pieces stays linear.
bool uapiHeaderComplete(std::string_view reply, UapiHeaderScan& scan);

// The device's own settings from a "get=1" reply, read up to its first peer, so that `reply` may
// be cut off anywhere after the start of that peer's line. A reply without peers is read to its
// end and its "errno=" checked, as parseUapiGetReply does.
Result<DeviceHeader> parseUapiHeader(std::string_view reply);

// Success for "errno=0"; otherwise the device's error number and its text.
Status parseUapiSetReply(std::string_view reply);

}  // namespace wgk
