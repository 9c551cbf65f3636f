#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wgk {

// Where an outcome's `done` runs: in the call that settles it, or later through the executor
// (from another thread, or where the caller must not be re-entered).
enum class Delivery { Inline, Posted };

// An operation racing its deadline: whichever comes first, the operation's result or the
// deadline, goes to `done`, once; the other is dropped. Shared by the operation's steps, which
// test settled() to stop early. The deadline's timer runs on `executor`, an event loop's
// thread or a strand; a result may be given from any thread.
template <class T>
class ResultOrDeadline : public std::enable_shared_from_this<ResultOrDeadline<T>> {
 public:
  using Done = std::function<void(T)>;

  // Once `after` has passed without a result, `expired()` makes the outcome, on `executor`.
  // It runs only when it wins, so it may also stop what the operation still has under way.
  static std::shared_ptr<ResultOrDeadline> start(const boost::asio::any_io_executor& executor,
                                                 std::chrono::steady_clock::duration after,
                                                 Done done, std::function<T()> expired) {
    std::shared_ptr<ResultOrDeadline> self(new ResultOrDeadline(executor, std::move(done)));
    self->timer_->expires_after(after);
    self->timer_->async_wait(
        [self, expired = std::move(expired)](const boost::system::error_code& ec) {
          if (ec || !self->claim()) return;
          Done done = std::move(self->done_);
          self->timer_.reset();
          done(expired());
        });
    return self;
  }

  // Settles with `result` unless something already has; true when this call did.
  bool complete(T result, Delivery delivery = Delivery::Inline) {
    if (!claim()) return false;
    Done done = std::move(done_);
    if (delivery == Delivery::Posted) {
      // One handler for both, so that the loop never runs out of work between them.
      boost::asio::post(executor_, [self = this->shared_from_this(), done = std::move(done),
                                    result = std::move(result)]() mutable {
        self->timer_.reset();
        done(std::move(result));
      });
      return true;
    }
    auto self = this->shared_from_this();
    // Before the timer is cancelled: what `done` hands to the loop is then there before the
    // timer's end could leave a private loop without work.
    done(std::move(result));
    // The timer belongs to the executor's thread; ending it ends its wait at once.
    boost::asio::dispatch(executor_, [self = std::move(self)] { self->timer_.reset(); });
    return true;
  }

  bool settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  ResultOrDeadline(const boost::asio::any_io_executor& executor, Done done)
      : executor_(executor), timer_(std::in_place, executor), done_(std::move(done)) {}

  // True for the first caller only, whichever thread it is on.
  bool claim() { return !settled_.exchange(true, std::memory_order_acq_rel); }

  boost::asio::any_io_executor executor_;
  // Made and ended on the executor's thread: the last holder of this object may be another
  // thread, after the executor's loop is gone.
  std::optional<boost::asio::steady_timer> timer_;
  Done done_;  // moved out by the one claim that wins
  std::atomic<bool> settled_{false};
};

}  // namespace wgk
