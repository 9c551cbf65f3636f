#include "agent/interface_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace wgk {
namespace {

// The hold lasts for the process, so each run takes names no other run of the tests uses.
TEST(LockInterface, OneHolderPerName) {
  const std::string name = "wgklock" + std::to_string(::getpid());
  ASSERT_TRUE(lockInterface(name));
  Status again = lockInterface(name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "another wgkeeper is managing it");
  EXPECT_EQ(again.error().code, EADDRINUSE);
  EXPECT_TRUE(lockInterface(name + "b"));
}

}  // namespace
}  // namespace wgk
