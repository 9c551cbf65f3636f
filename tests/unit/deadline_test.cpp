#include "common/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace wgk {
namespace {

using namespace std::chrono_literals;

// The result first: it is the outcome, once, and the deadline's timer goes with it, so the loop
// has nothing left to wait for.
TEST(ResultOrDeadline, ResultBeforeTheDeadline) {
  boost::asio::io_context io(1);
  std::vector<std::string> got;
  auto pending = ResultOrDeadline<std::string>::start(
      io.get_executor(), 1h, [&](std::string s) { got.push_back(std::move(s)); },
      [] { return std::string("expired"); });
  EXPECT_FALSE(pending->settled());
  EXPECT_TRUE(pending->complete("result"));
  EXPECT_TRUE(pending->settled());
  EXPECT_FALSE(pending->complete("again"));
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "the timer was left waiting";
  EXPECT_EQ(got, std::vector<std::string>{"result"});
}

TEST(ResultOrDeadline, DeadlineBeforeTheResult) {
  boost::asio::io_context io(1);
  std::vector<std::string> got;
  auto pending = ResultOrDeadline<std::string>::start(
      io.get_executor(), 1ms, [&](std::string s) { got.push_back(std::move(s)); },
      [] { return std::string("expired"); });
  io.run();
  EXPECT_TRUE(pending->settled());
  EXPECT_FALSE(pending->complete("late", Delivery::Posted));
  io.restart();
  io.run();
  EXPECT_EQ(got, std::vector<std::string>{"expired"});
}

// A result from another thread, posted, reaches `done` on the loop's thread, and the loop does
// not run out of work before it has.
TEST(ResultOrDeadline, PostedResultFromAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    boost::asio::io_context io(1);
    std::string got;
    std::thread::id ranOn;
    auto pending = ResultOrDeadline<std::string>::start(
        io.get_executor(), 1h,
        [&](std::string s) {
          got = std::move(s);
          ranOn = std::this_thread::get_id();
        },
        [] { return std::string("expired"); });
    std::thread other([pending] { pending->complete("result", Delivery::Posted); });
    io.run_for(5s);
    other.join();
    ASSERT_EQ(got, "result");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace wgk
