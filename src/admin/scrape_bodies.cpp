#include "admin/scrape_bodies.hpp"

#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace wgk {

struct ScrapeBodies::Pool {
  std::mutex mutex;
  std::size_t alive = 0;           // bodies made and not yet freed
  std::optional<ScrapeText> room;  // the last freed body's, for the next
  std::weak_ptr<const ScrapeText> newest;
};

ScrapeBodies::ScrapeBodies(Render render, std::function<void()> releaseKept,
                           std::chrono::milliseconds keepIdle)
    : render_(std::move(render)),
      releaseKept_(std::move(releaseKept)),
      keepIdle_(keepIdle),
      pool_(std::make_shared<Pool>()) {}

ScrapeBodies::~ScrapeBodies() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void ScrapeBodies::request(Done done) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(std::move(done));
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      std::vector<Done> waiters;
      waiters.swap(waiting_);
      lock.unlock();
      for (Done& waiter : waiters) waiter(nullptr);
      return;
    }
  }
  wake_.notify_one();
}

void ScrapeBodies::serve() {
  bool kept = false;  // room or state kept since the last release
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      auto asked = [this] { return stopping_ || !waiting_.empty(); };
      if (kept) {
        if (!wake_.wait_for(lock, keepIdle_, asked)) {
          lock.unlock();
          {
            std::lock_guard poolLock(pool_->mutex);
            pool_->room.reset();
          }
          if (releaseKept_) releaseKept_();
          kept = false;
          continue;
        }
      } else {
        wake_.wait(lock, asked);
      }
      if (stopping_) return;
    }
    Body body;
    {
      std::lock_guard lock(pool_->mutex);
      if (pool_->alive >= 2) body = pool_->newest.lock();
    }
    if (!body) body = make();
    kept = true;
    // Everyone who asked while it was made shares it.
    std::vector<Done> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiting_);
    }
    for (Done& waiter : waiters) waiter(body);
  }
}

ScrapeBodies::Body ScrapeBodies::make() {
  ScrapeText text;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->room) {
      text = std::move(*pool_->room);
      pool_->room.reset();
    }
    ++pool_->alive;
  }
  // Whoever drops the last reference gives the text back, on any thread. The deleter lives as
  // long as a weak reference (the pool's `newest`) does, so it lets go of the pool once done.
  auto giveBack = [pool = pool_](const ScrapeText* done) mutable {
    std::unique_ptr<ScrapeText> owned(const_cast<ScrapeText*>(done));
    {
      std::lock_guard lock(pool->mutex);
      --pool->alive;
      if (!pool->room) pool->room = std::move(*owned);
    }
    pool.reset();
  };
  try {
    text.clear();
    for (std::size_t i = 0; i < ScrapeText::kParts; ++i) {
      text.part(i).reserve(lastSizes_[i] + lastSizes_[i] / 16);
    }
    render_(text);
    for (std::size_t i = 0; i < ScrapeText::kParts; ++i) lastSizes_[i] = text.part(i).size();
  } catch (const std::bad_alloc&) {
    text.release();
    std::lock_guard lock(pool_->mutex);
    --pool_->alive;
    return nullptr;
  }
  Body body;
  try {
    // On failure the deleter has already given it back.
    body = Body(new ScrapeText(std::move(text)), giveBack);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::lock_guard lock(pool_->mutex);
  pool_->newest = body;
  return body;
}

}  // namespace wgk
