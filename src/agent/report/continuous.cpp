/*
 * Sends bandwidth reports whose spans follow each other without a gap, so that a failed post
 * delays figures instead of losing them. Each attempt reads the device counters, folds them into
 * the ledger, posts everything the ledger carries and clears it only on a 200 reply. The reporter
 * gets its dump, post and clock as functions, which the task at the end binds to the agent's
 * device and report client. A baseline has to succeed before the first attempt; the loop tries
 * again for one at each tick until it does.
 */
#include "agent/report/continuous.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "agent/agent.hpp"
#include "agent/device_query.hpp"
#include "agent/report/report.hpp"
#include "agent/report/schedule.hpp"
#include "common/log.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {

Result<ReportMode> reportModeSetting(std::string_view value) {
  // The match is exact: "Continuous" or a trailing space is an error, not a quiet return to
  // sampling.
  if (value.empty()) return ReportMode::Sampled;
  if (value == "continuous") return ReportMode::Continuous;
  return fail("WGKEEPER_REPORT_MODE must be continuous, not \"" + std::string(value) + "\"");
}

WallTime wallNow() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string rfc3339Millis(WallTime time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day within 0 to 24 hours for times before
  // 1970 too.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

namespace {

std::string headerValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 0x80 up are negative where char is signed, and UTF-8 names
    // would lose them.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  }
  return out;
}

}  // namespace

ReportHeaders spanHeaders(std::string_view interfaceName, std::string_view host, WallTime start,
                          WallTime end) {
  return {{"Wgkeeper-Interface", headerValue(interfaceName)},
          {"Wgkeeper-Span-Start", rfc3339Millis(start)},
          {"Wgkeeper-Span-End", rfc3339Millis(end)},
          {"Wgkeeper-Host", headerValue(host)}};
}

ContinuousReporter::ContinuousReporter(DeviceDump dump, ReportSend send, std::string interfaceName,
                                       std::string host, WallClock clock)
    : dump_(std::move(dump)),
      send_(std::move(send)),
      interfaceName_(std::move(interfaceName)),
      host_(std::move(host)),
      clock_(std::move(clock)) {}

Status ContinuousReporter::begin() {
  // Read before the dump, as attempt() does, so the time a dump takes shifts both ends of a span
  // alike.
  const WallTime at = clock_();
  auto device = dump_();
  if (!device) return wrap("failed to get device", device.error());
  ledger_.start(*device, at);
  return ok();
}

Status ContinuousReporter::attempt() {
  // The span ends when the dump is asked for, as a sampled span starts at its first query.
  {
    const WallTime at = clock_();
    auto device = dump_();
    // The ledger is untouched here, so the next good dump covers the missed time as well.
    if (!device) return wrap("failed to get device", device.error());
    ledger_.fold(*device, at);
  }  // the dump is let go before the body is made: with 50k peers each takes megabytes

  auto body = marshalBandwidth(ledger_.pending());
  if (!body) return wrap("failed to marshal bandwidth data", body.error());

  auto response =
      send_(*body, spanHeaders(interfaceName_, host_, ledger_.spanStart(), ledger_.spanEnd()));
  if (!response) return wrap("failed to send bandwidth data", response.error());

  if (response->status != 200) return fail("API returned non-OK status: " + response->statusText);
  // Each earlier return keeps the carried bytes and the span start: if a post of 300 bytes fails
  // and 200 more arrive, the next body holds 500 under the same start.
  ledger_.delivered();
  return ok();
}

void continuousBandwidthReports(AgentCounters& counters, ContinuousReporter reporter) {
  TimerClock clock = steadyTimerClock();
  PeriodicTimer timer = startPhasedTimer(clock, reportPeriod, randomPhase(reportPeriod));
  auto report = [&](Status status) {
    counters.countReport(status.has_value());
    if (status) {
      printLine("Bandwidth data sent successfully");
    } else {
      logWarning("Failed to report peer bandwidth: " + status.error().text);
    }
  };
  // Taken before the first wait, so a phase of 3 s gives a first span of about 3 s. A failure
  // counts as a failed report although nothing was posted.
  if (auto status = reporter.begin(); !status) report(status);
  counters.setReportCarriedBytes(0);
  for (;;) {
    waitForTick(timer, clock);
    if (!reporter.begun()) {
      // The baseline came late: the reports tile the time from here.
      if (auto status = reporter.begin(); !status) report(status);
      continue;
    }
    report(reporter.attempt());
    // Set after failures too: 0 once delivered, otherwise the bytes still waiting.
    counters.setReportCarriedBytes(reporter.ledger().carriedBytes());
  }
}

void continuousBandwidthCheck(Agent& agent, const std::string& endpoint) {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from the call, so the zeroed array stays terminated even if the
  // name is cut.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  continuousBandwidthReports(
      agent.counters,
      ContinuousReporter(
          [&agent] {
            auto state = queryAgentCounters(agent);
            if (state) noteDeviceDump(agent, *state);
            return state;
          },
          [&agent, endpoint](std::string_view body, const ReportHeaders& headers) {
            return agent.reportClient.post(endpoint, "application/json", body, headers);
          },
          agent.interfaceName, host));
}

}  // namespace wgk
