#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// The agent's own counters. Counting is a few atomic steps and has no visible effect, so the
// callers count whether or not anything is ever scraped.

// One reply of the control API.
void countApiRequest(std::string_view method, unsigned status, double seconds);

// operation: "add" or "remove".
void countPeerChange(std::string_view operation, bool succeeded);

// One report attempt; a success also stamps the time of the last one.
void countReport(bool succeeded);

// Bytes read from the device that continuous reports have not delivered yet; the family is
// shown from the first call on, so only in that mode.
void setReportCarriedBytes(std::int64_t bytes);

// A peer the startup reconciliation added or removed; operation "add" or "remove".
void countReconcilePeer(std::string_view operation);

// Runs the startup reconciliation `pass` and keeps how long it took.
Status timeReconcile(const std::function<Status()>& pass);

void countDeviceQueryError();

// Every family above, and wgkeeper_build_info, in the text exposition format.
void appendAgentFamilies(std::string& out);

}  // namespace wgk
