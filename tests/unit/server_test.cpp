#include "api/server.hpp"

#include <gtest/gtest.h>

namespace wgk {
namespace {

TEST(SplitHostPort, ListenAddresses) {
  struct Case {
    std::string addr;
    std::string host;
    std::string port;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {":8080", "", "8080", ""},
      {":0", "", "0", ""},
      {":", "", "", ""},
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"8080", "", "", "address 8080: missing port in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[a]b[:80", "", "", "address [a]b[:80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = splitHostPort(c.addr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace wgk
