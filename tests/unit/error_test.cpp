#include <gtest/gtest.h>

#include "common/error.hpp"

namespace wgk {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsCode) {
  Error inner{"no such device", 19};
  Status s = wrap("failed to get device", inner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "failed to get device: no such device");
  EXPECT_EQ(s.error().code, 19);
}

}  // namespace
}  // namespace wgk
