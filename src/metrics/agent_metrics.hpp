#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// The agent's own counters, read by the exposition. Counting is a few atomic steps and has no
// visible effect, so the use cases count whether or not anything is ever scraped.
class AgentCounters {
 public:
  AgentCounters();
  ~AgentCounters();
  AgentCounters(const AgentCounters&) = delete;
  AgentCounters& operator=(const AgentCounters&) = delete;

  // One reply of the control API.
  void countApiRequest(std::string_view method, unsigned status, double seconds);

  // operation: "add" or "remove".
  void countPeerChange(std::string_view operation, bool succeeded);

  // One report attempt; a success also stamps the time of the last one.
  void countReport(bool succeeded);

  // Bytes read from the device that continuous reports have not delivered yet; the family is
  // shown from the first call on, so only in that mode.
  void setReportCarriedBytes(std::int64_t bytes);

  // A peer a reconciliation added or removed; operation "add" or "remove".
  void countReconcilePeer(std::string_view operation);

  // Runs the reconciliation `pass`, at start or of a reload, and keeps how long it took.
  Status timeReconcile(const std::function<Status()>& pass);

  // The outcome of configuration reloads. Their families are written only once reloads are
  // possible at all; enabling them counts the load at start as the first success.
  void enableReloadFamilies();
  void countReload(bool succeeded);

  void countDeviceQueryError();

  // A restore begun, by its reason, and one that failed. Their families are written only once a
  // restore is possible at all.
  void enableRestoreFamilies();
  void countRestore(std::string_view reason);
  void countRestoreFailure();

  // Every family above, and wgkeeper_build_info, in the text exposition format.
  void appendFamilies(std::string& out) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace wgk
