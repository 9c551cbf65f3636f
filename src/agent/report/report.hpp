#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/report/measure.hpp"
#include "common/error.hpp"

namespace wgk {

inline constexpr std::chrono::seconds reportPeriod{10};

// The report body: a compact JSON array of {"publicKey","bytesIn","bytesOut"} objects; "[]" when
// there are none.
Result<std::string> marshalBandwidth(const std::vector<PeerBandwidth>& peers);

// One measurement, posted as JSON; only a 200 reply counts as delivered.
Status reportPeerBandwidth(Agent& agent, const std::string& apiURL);

// Reports every `reportPeriod`, first one period after the call; failures are logged and dropped.
[[noreturn]] void periodicBandwidthCheck(Agent& agent, const std::string& endpoint);

}  // namespace wgk
