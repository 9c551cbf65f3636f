#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/growing_text.hpp"

namespace wgk {

// Scrape bodies made one at a time and shared: every scrape that arrives while one is made gets
// that one, each connection sends it from the one copy, and it is freed, or kept as the room for
// the next, when the last of them is done. At most two exist at once, one still being sent to
// slow readers and the newest: a scrape that would make a third gets the newest instead, so a
// crowd of readers that never read holds two bodies, not one each. After `keepIdle` without a
// scrape the kept room goes back, and `releaseKept` gives back what `render` keeps.
//
// Bodies are made on a thread of the object's own, started with the first request, never on a
// network loop.
class ScrapeBodies {
 public:
  using Body = std::shared_ptr<const ScrapeText>;
  // Null when no body could be made (out of memory).
  using Done = std::function<void(const Body&)>;
  using Render = std::function<void(ScrapeText& out)>;

  ScrapeBodies(Render render, std::function<void()> releaseKept,
               std::chrono::milliseconds keepIdle);
  // Waits for a body being made; requests still waiting are dropped unanswered.
  ~ScrapeBodies();
  ScrapeBodies(const ScrapeBodies&) = delete;
  ScrapeBodies& operator=(const ScrapeBodies&) = delete;

  // `done` runs on the object's thread with the body made next, or with the newest one.
  void request(Done done);

 private:
  struct Pool;
  void serve();
  Body make();

  Render render_;
  std::function<void()> releaseKept_;
  std::chrono::milliseconds keepIdle_;
  std::shared_ptr<Pool> pool_;  // shared with the bodies, which may outlive this
  // Of the last body's parts: the next reserves its room at once.
  std::array<std::size_t, ScrapeText::kParts> lastSizes_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Done> waiting_;
  std::thread worker_;
};

}  // namespace wgk
