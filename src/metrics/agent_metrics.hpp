#pragma once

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

// A peer the startup reconciliation added or removed; operation "add" or "remove".
void countReconcilePeer(std::string_view operation);

// Runs the startup reconciliation `pass` and keeps how long it took.
Status timeReconcile(const std::function<Status()>& pass);

void countDeviceQueryError();

// Every family above, and wgkeeper_build_info, in the text exposition format.
void appendAgentFamilies(std::string& out);

}  // namespace wgk
