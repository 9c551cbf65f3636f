#include "admin/scrape_bodies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wgk {
namespace {

using namespace std::chrono_literals;

// A render that waits to be let go, so that requests can pile up while one is made, and notes
// the room it was given.
struct HeldRender {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int allowed = 0;
  std::size_t lastCapacity = 0;
  std::atomic<int> released{0};

  void operator()(ScrapeText& out) {
    std::unique_lock lock(mutex);
    lastCapacity = out.part(0).capacity();
    const int mine = ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return allowed >= mine; });
    out.part(0).append("body " + std::to_string(mine) + "\n");
    out.part(0).append(std::string(100000, 'x'));
  }
  void allow(int n) {
    std::lock_guard lock(mutex);
    allowed = n;
    changed.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return started >= n; });
  }
};

// A request's answer; a request never answered within seconds fails the test instead.
struct Asked {
  std::future<ScrapeBodies::Body> future;
  ScrapeBodies::Body get() {
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no body within 5 s";
      return std::make_shared<const ScrapeText>();
    }
    return future.get();
  }
};

Asked ask(ScrapeBodies& bodies) {
  auto promise = std::make_shared<std::promise<ScrapeBodies::Body>>();
  Asked asked{promise->get_future()};
  bodies.request([promise](const ScrapeBodies::Body& body) { promise->set_value(body); });
  return asked;
}

// Lets every render go before the bodies' thread is joined.
struct AllowAll {
  HeldRender& render;
  ~AllowAll() { render.allow(1 << 20); }
};

std::string firstLine(const ScrapeBodies::Body& body) {
  const std::string text = body ? body->whole() : std::string();
  return text.substr(0, text.find('\n'));
}

TEST(ScrapeBodies, ThoseWaitingShareOneAndNoMoreThanTwoExist) {
  HeldRender render;
  ScrapeBodies bodies([&](ScrapeText& out) { render(out); }, [&] { ++render.released; }, 1h);
  AllowAll allowAll{render};

  // Three asking while the first is made share it.
  auto a = ask(bodies);
  ASSERT_TRUE(render.waitStarted(1));
  auto b = ask(bodies);
  auto c = ask(bodies);
  render.allow(1);
  ScrapeBodies::Body first = a.get();
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(first, c.get());
  EXPECT_EQ(firstLine(first), "body 1");

  // One held by a slow reader: the next scrape gets a body of its own.
  render.allow(2);
  ScrapeBodies::Body second = ask(bodies).get();
  EXPECT_EQ(firstLine(second), "body 2");
  // Two held: the next gets the newest, nothing is made.
  EXPECT_EQ(ask(bodies).get(), second);
  EXPECT_EQ(render.started, 2);

  // Once one is let go a scrape gets a fresh one again, made in the room a freed one left.
  first.reset();
  render.allow(3);
  ScrapeBodies::Body third = ask(bodies).get();
  EXPECT_EQ(firstLine(third), "body 3");
  EXPECT_GE(render.lastCapacity, std::size_t{100000});
  EXPECT_EQ(render.released.load(), 0);
}

TEST(ScrapeBodies, KeptRoomGoesBackWhenScrapesStop) {
  HeldRender render;
  render.allow(100);
  ScrapeBodies bodies([&](ScrapeText& out) { render(out); }, [&] { ++render.released; }, 50ms);
  ask(bodies).get();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (render.released.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(render.released.load(), 1);
  // Given back once per idle spell; scrapes after it are served as before.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(render.released.load(), 1);
  EXPECT_EQ(firstLine(ask(bodies).get()), "body 2");
}

}  // namespace
}  // namespace wgk
