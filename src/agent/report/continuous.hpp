#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/report/ledger.hpp"
#include "agent/report/timer.hpp"
#include "common/error.hpp"
#include "device/client.hpp"
#include "outbound/http_client.hpp"

namespace wgk {

// WGKEEPER_REPORT_MODE: unset or empty, each report samples one 5-second span and a failed one
// is dropped; "continuous", reports tile the time and carry what a failed one held.
enum class ReportMode { Sampled, Continuous };
Result<ReportMode> reportModeSetting(std::string_view value);

using ReportHeaders = std::vector<std::pair<std::string, std::string>>;
using DeviceDump = std::function<Result<DeviceState>()>;
// Posts the body as JSON with the headers; only a 200 reply counts as delivered.
using ReportSend =
    std::function<Result<OutboundResponse>(std::string_view body, const ReportHeaders& headers)>;
using WallClock = std::function<WallTime()>;

WallTime wallNow();

// "2024-12-20T10:11:12.345Z".
std::string rfc3339Millis(WallTime time);

// Wgkeeper-Interface, Wgkeeper-Span-Start, Wgkeeper-Span-End and Wgkeeper-Host, in this order;
// control bytes of the names are left out so that neither can start a header of its own.
ReportHeaders spanHeaders(std::string_view interfaceName, std::string_view host, WallTime start,
                          WallTime end);

// One report per attempt over a ReportLedger: a dump, folded in, posted with its span.
class ContinuousReporter {
 public:
  ContinuousReporter(DeviceDump dump, ReportSend send, std::string interfaceName, std::string host,
                     WallClock clock = wallNow);

  // The baseline dump; until one succeeds there is nothing to report.
  Status begin();
  bool begun() const { return ledger_.started(); }

  // One dump folded in and everything carried posted; on a 200 the carried bytes are delivered.
  Status attempt();

  const ReportLedger& ledger() const { return ledger_; }

 private:
  DeviceDump dump_;
  ReportSend send_;
  std::string interfaceName_;
  std::string host_;
  WallClock clock_;
  ReportLedger ledger_;
};

// The report task: the baseline at once, then an attempt each `reportPeriod`, the first at a
// random phase within the first period. Failures are logged and counted; their bytes wait.
[[noreturn]] void continuousBandwidthReports(AgentCounters& counters, ContinuousReporter reporter);

// The task for the process's device and the URL.
[[noreturn]] void continuousBandwidthCheck(Agent& agent, const std::string& endpoint);

}  // namespace wgk
