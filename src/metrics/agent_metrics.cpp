/*
 * Counts what the agent does and writes the totals as Prometheus text. The counting calls update
 * one heap-held State: single numbers are atomics, while the maps keyed by label sit behind two
 * mutexes. appendFamilies reads that state on a scrape and resets nothing, so the counters run for
 * the life of the object. It reads values one after another, so figures of different families may
 * be a few events apart. The reload and restore families are left out until their enable call, and
 * the carried bytes until their first value.
 */
#include "metrics/agent_metrics.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "metrics/exposition.hpp"

#ifndef WGKEEPER_VERSION
#define WGKEEPER_VERSION "unknown"
#endif

namespace wgk {
namespace {

// A device call takes under a millisecond; the slow end covers a stalled device.
constexpr std::array<double, 14> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A value above the last bound is in count and sum but in no bucket, so the buckets may add up to
// less than count.
struct Histogram {
  std::array<std::uint64_t, kDurationBuckets.size()> buckets{};  // not cumulative
  std::uint64_t count = 0;
  double sum = 0;
};

// A double kept as its bits, so that a scrape reads it without a lock.
struct AtomicDouble {
  // All bits zero is the double 0.0, so a gauge that was never stored reads as 0. Relaxed order is
  // enough for a whole value, but it orders nothing else around it.
  std::atomic<std::uint64_t> bits{0};
  void store(double v) { bits.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
  double load() const { return std::bit_cast<double>(bits.load(std::memory_order_relaxed)); }
};

}  // namespace

// requestsMutex guards both requests and durations, and restoresMutex guards restores; the other
// fields are atomics used without a lock. The array indexes are a convention shared by the
// counting methods and appendFamilies: 0 is add or ok, 1 is remove or error, so both sides must
// change together.
struct AgentCounters::State {
  std::mutex requestsMutex;
  // Keyed by method label and status code. Entries are never removed, which is why the method has
  // to pass through methodLabel first.
  std::map<std::pair<std::string, unsigned>, std::uint64_t> requests;
  std::map<std::string, Histogram> durations;
  std::atomic<std::uint64_t> peerChanges[2][2]{};  // [add, remove][ok, error]
  std::atomic<std::uint64_t> reports[2]{};         // [ok, error]
  AtomicDouble lastReportSuccess;
  std::atomic<std::uint64_t> reconciled[2]{};  // [add, remove]
  AtomicDouble reconcileSeconds;
  std::atomic<bool> reloadFamilies{false};
  std::atomic<bool> lastReloadOk{false};
  AtomicDouble lastReloadSuccess;
  std::atomic<std::uint64_t> deviceQueryErrors{0};
  std::atomic<bool> carriedShown{false};
  std::atomic<std::int64_t> carriedBytes{0};
  std::atomic<bool> restoreFamilies{false};
  std::mutex restoresMutex;
  // std::less<> lets countRestore look up a string_view without building a std::string for it.
  std::map<std::string, std::uint64_t, std::less<>> restores;
  std::atomic<std::uint64_t> restoreFailures{0};
};

namespace {

// Wall-clock time, because the result is exported as a timestamp; it follows clock adjustments, so
// durations are not measured with it.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Methods are the client's words: any other than the known ones counts as "other", so that a
// client cannot grow the label set without bound.
std::string_view methodLabel(std::string_view method) {
  // The match is exact and case-sensitive, so "get" counts as "other". The returned view is to a
  // literal, so it stays valid after the request's own buffer is gone.
  static constexpr std::string_view kKnown[] = {"GET",    "HEAD",  "POST",   "PUT",
                                                "DELETE", "PATCH", "OPTIONS"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

// The labels come without braces and already escaped; empty labels drop the braces too. Name
// x_total, labels result="ok" and value 3 give x_total{result="ok"} 3 and a line feed.
void appendCounter(std::string& out, std::string_view name, std::string_view labels,
                   std::uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  appendNumber(out, value);
  out.push_back('\n');
}

}  // namespace

AgentCounters::AgentCounters() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State to delete it, and the header only
// declares that type.
AgentCounters::~AgentCounters() = default;

void AgentCounters::countApiRequest(std::string_view method, unsigned status, double seconds) {
  State& c = *state_;
  const std::string_view label = methodLabel(method);
  // One lock covers both maps, so a scrape finds the request totals and the histogram counts in
  // step.
  std::lock_guard lock(c.requestsMutex);
  ++c.requests[{std::string(label), status}];
  Histogram& h = c.durations[std::string(label)];
  // Only the first bucket whose bound is not below the value is raised; the running sum is made
  // when the text is written. 0.003 s passes 0.0005, 0.001 and 0.0025 and lands in the 0.005
  // bucket, while 12 s lands in none and shows only under +Inf.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += seconds;
}

void AgentCounters::countPeerChange(std::string_view operation, bool succeeded) {
  // Anything but "add" is counted as a removal. A failed "remove" goes to [1][1].
  state_->peerChanges[operation == "add" ? 0 : 1][succeeded ? 0 : 1].fetch_add(
      1, std::memory_order_relaxed);
}

void AgentCounters::countReport(bool succeeded) {
  State& c = *state_;
  c.reports[succeeded ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  if (succeeded) c.lastReportSuccess.store(unixNow());
}

// The value must not be negative, since appendFamilies writes it through an unsigned cast.
void AgentCounters::setReportCarriedBytes(std::int64_t bytes) {
  state_->carriedBytes.store(bytes, std::memory_order_relaxed);
  state_->carriedShown.store(true, std::memory_order_relaxed);
}

void AgentCounters::countReconcilePeer(std::string_view operation) {
  state_->reconciled[operation == "add" ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

Status AgentCounters::timeReconcile(const std::function<Status()>& pass) {
  // The steady clock keeps a change of the system time out of the measurement. The duration is
  // stored whatever status the pass returns, and replaces that of the pass before.
  const auto start = std::chrono::steady_clock::now();
  Status st = pass();
  state_->reconcileSeconds.store(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return st;
}

void AgentCounters::enableReloadFamilies() {
  // The values are set before the flag, so a scrape that sees the flag also sees the successful
  // load and never a zero timestamp.
  countReload(true);
  state_->reloadFamilies.store(true);
}

void AgentCounters::countReload(bool succeeded) {
  // A failure leaves the timestamp alone, so it goes on telling when the last good configuration
  // was loaded.
  if (succeeded) state_->lastReloadSuccess.store(unixNow());
  state_->lastReloadOk.store(succeeded);
}

void AgentCounters::countDeviceQueryError() {
  state_->deviceQueryErrors.fetch_add(1, std::memory_order_relaxed);
}

// Requests by method and status, and their durations by method.
void appendRequestFamilies(AgentCounters::State& c, std::string& out) {
  // Held while the text is built, so countApiRequest waits until both families are written.
  std::lock_guard lock(c.requestsMutex);
  appendFamilyHeader(out, "wgkeeper_api_requests_total", "counter",
                     "Control API requests answered, by method and status code.");
  for (const auto& [key, value] : c.requests) {
    appendCounter(out, "wgkeeper_api_requests_total",
                  "method=\"" + key.first + "\",code=\"" + std::to_string(key.second) + "\"",
                  value);
  }
  appendFamilyHeader(out, "wgkeeper_api_request_duration_seconds", "histogram",
                     "Time from a control API request's first byte to its reply, by method.");
  for (const auto& [method, h] : c.durations) {
    const std::string m = "method=\"" + method + "\"";
    // The format wants each bucket to include all smaller ones. Stored buckets of 2, 3 and 1 are
    // written as 2, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += h.buckets[i];
      std::string le;
      appendNumber(le, kDurationBuckets[i]);
      appendCounter(out, "wgkeeper_api_request_duration_seconds_bucket", m + ",le=\"" + le + "\"",
                    cumulative);
    }
    // Taken from count rather than from the running sum, so that values above the last bound are
    // included and +Inf equals the _count sample.
    appendCounter(out, "wgkeeper_api_request_duration_seconds_bucket", m + ",le=\"+Inf\"", h.count);
    out.append("wgkeeper_api_request_duration_seconds_sum{").append(m).append("} ");
    appendNumber(out, h.sum);
    out.push_back('\n');
    appendCounter(out, "wgkeeper_api_request_duration_seconds_count", m, h.count);
  }
}

void appendRestoreFamilies(AgentCounters::State& c, std::string& out) {
  std::lock_guard lock(c.restoresMutex);
  appendFamilyHeader(out, "wgkeeper_device_restores_total", "counter",
                     "Restores of the interface begun, by reason.");
  for (const auto& [reason, count] : c.restores) {
    // The reason goes into the label as it stands, so it must hold no double quote, backslash or
    // line feed.
    std::string labels = "reason=\"";
    labels.append(reason).append("\"");
    appendCounter(out, "wgkeeper_device_restores_total", labels, count);
  }
  appendSample(out, "wgkeeper_device_restore_failures_total", "counter",
               "Restores of the interface that failed.",
               static_cast<double>(c.restoreFailures.load()));
}

void AgentCounters::enableRestoreFamilies() {
  state_->restoreFamilies.store(true);
}

void AgentCounters::countRestore(std::string_view reason) {
  std::lock_guard lock(state_->restoresMutex);
  auto found = state_->restores.find(reason);
  // The first use of a reason creates its sample at zero, then the shared increment below makes it
  // 1. Until then the reason is absent from the output.
  if (found == state_->restores.end()) found = state_->restores.emplace(reason, 0).first;
  ++found->second;
}

void AgentCounters::countRestoreFailure() {
  state_->restoreFailures.fetch_add(1, std::memory_order_relaxed);
}

void AgentCounters::appendFamilies(std::string& out) const {
  State& c = *state_;
  appendFamilyHeader(out, "wgkeeper_build_info", "gauge",
                     "The running agent's version (always 1).");
  // The version is joined to its neighbours at compile time, so WGKEEPER_VERSION has to be a
  // string literal, not a variable or a bare word.
  out.append("wgkeeper_build_info{version=\"" WGKEEPER_VERSION "\"} 1\n");

  appendRequestFamilies(c, out);

  appendFamilyHeader(out, "wgkeeper_peer_changes_total", "counter",
                     "Peer additions and removals asked for through the control API.");
  // All four combinations are written even at zero, so each series exists before its first event.
  for (int op = 0; op < 2; ++op) {
    for (int result = 0; result < 2; ++result) {
      appendCounter(out, "wgkeeper_peer_changes_total",
                    std::string("operation=\"") + (op == 0 ? "add" : "remove") + "\",result=\"" +
                        (result == 0 ? "ok" : "error") + "\"",
                    c.peerChanges[op][result].load(std::memory_order_relaxed));
    }
  }

  appendFamilyHeader(out, "wgkeeper_reports_total", "counter",
                     "Bandwidth reports attempted, by outcome.");
  appendCounter(out, "wgkeeper_reports_total", "result=\"ok\"", c.reports[0].load());
  appendCounter(out, "wgkeeper_reports_total", "result=\"error\"", c.reports[1].load());
  appendSample(out, "wgkeeper_last_report_success_timestamp_seconds", "gauge",
               "Unix time of the last delivered bandwidth report; 0 when none.",
               c.lastReportSuccess.load());
  if (c.carriedShown.load(std::memory_order_relaxed)) {
    appendFamilyHeader(out, "wgkeeper_report_carried_bytes", "gauge",
                       "Bytes received and sent, as of the last device reading, that no delivered "
                       "report has carried yet.");
    appendCounter(out, "wgkeeper_report_carried_bytes", "",
                  static_cast<std::uint64_t>(c.carriedBytes.load(std::memory_order_relaxed)));
  }

  appendFamilyHeader(out, "wgkeeper_reconcile_peers_total", "counter",
                     "Peers reconciliations added or removed, at start, on reload or on restore.");
  appendCounter(out, "wgkeeper_reconcile_peers_total", "operation=\"add\"", c.reconciled[0].load());
  appendCounter(out, "wgkeeper_reconcile_peers_total", "operation=\"remove\"",
                c.reconciled[1].load());
  appendSample(out, "wgkeeper_reconcile_duration_seconds", "gauge",
               "How long the last reconciliation at start or on reload took.",
               c.reconcileSeconds.load());
  // Read before the values it covers; together with the order in enableReloadFamilies this keeps
  // unset values out of the text.
  if (c.reloadFamilies.load()) {
    appendSample(out, "wgkeeper_config_last_reload_successful", "gauge",
                 "Whether the last configuration reload succeeded; 1 after the load at start.",
                 c.lastReloadOk.load() ? 1 : 0);
    appendSample(out, "wgkeeper_config_last_reload_success_timestamp_seconds", "gauge",
                 "Unix time of the last successful configuration load, at start or by a reload.",
                 c.lastReloadSuccess.load());
  }

  appendFamilyHeader(out, "wgkeeper_device_query_errors_total", "counter",
                     "Device queries for a scrape or a readiness probe that failed.");
  appendCounter(out, "wgkeeper_device_query_errors_total", "", c.deviceQueryErrors.load());

  if (c.restoreFamilies.load()) appendRestoreFamilies(c, out);
}

}  // namespace wgk
