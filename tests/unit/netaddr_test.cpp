/*
 * Checks the parsing and printing of network addresses with tables of rows, where the loop over a
 * table names the row that fails. A family of 0 or an empty prefix marks a text that must be
 * refused; the loop then checks the failure and goes on to the next row. The network, printing and
 * interface tests build values with parseCIDR through prefixOf, so a fault in parsing shows up in
 * them as well.
 */
#include "common/netaddr.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace wgk {
namespace {

// Parses `text`, which the tests write only in valid forms, for use as an expected value.
IpPrefix prefixOf(std::string_view text) {
  auto parsed = parseCIDR(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // After a failed parse the caller gets a default prefix, so its test goes on instead of reading
  // a value that is not there.
  return parsed.value_or(IpPrefix{});
}

TEST(ParseCIDR, Table) {
  struct Case {
    std::string_view input;
    int family;              // 0 when the text must fail
    std::string_view bytes;  // the address, as raw bytes
    int prefixLen;
  };
  const Case cases[] = {
      {"10.0.0.1/24", AF_INET, "\x0a\x00\x00\x01", 24},
      {"0.0.0.0/0", AF_INET, std::string_view("\0\0\0\0", 4), 0},
      {"255.255.255.255/32", AF_INET, "\xff\xff\xff\xff", 32},
      {"10.0.0.1/024", AF_INET, "\x0a\x00\x00\x01", 24},
      {"10.0.0.1/0000000000000000000000000000000032", AF_INET, "\x0a\x00\x00\x01", 32},
      {"fd00::1/64", AF_INET6, std::string_view("\xfd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 64},
      {"FD00:0:0:0:0:0:0:0001/128", AF_INET6,
       std::string_view("\xfd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 128},
      {"::/0", AF_INET6, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0},
      {"::ffff:1.2.3.4/120", AF_INET6,
       std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff\x01\x02\x03\x04", 16), 120},
      {"1:2:3:4:5:6:10.0.0.1/96", AF_INET6,
       std::string_view("\0\x01\0\x02\0\x03\0\x04\0\x05\0\x06\x0a\0\0\x01", 16), 96},
      {"1:2:3:4:5:6:7::/112", AF_INET6,
       std::string_view("\0\x01\0\x02\0\x03\0\x04\0\x05\0\x06\0\x07\0\0", 16), 112},

      {"", 0, {}, 0},
      {"10.0.0.1", 0, {}, 0},
      {"10.0.0.1/", 0, {}, 0},
      {"/24", 0, {}, 0},
      {"10.0.0.1/33", 0, {}, 0},
      {"10.0.0.1/-1", 0, {}, 0},
      {"10.0.0.1/+24", 0, {}, 0},
      {"10.0.0.1/24/8", 0, {}, 0},
      {"10.0.0.1/99999999999999999999", 0, {}, 0},
      {"010.0.0.1/8", 0, {}, 0},
      {"10.0.0.01/8", 0, {}, 0},
      {"10.0.0.256/8", 0, {}, 0},
      {"10.0.0/8", 0, {}, 0},
      {"10.0.0.1.5/8", 0, {}, 0},
      {"10..0.1/8", 0, {}, 0},
      {"10.0.0.1 /24", 0, {}, 0},
      {" 10.0.0.1/24", 0, {}, 0},
      {"10.0.0.1/24 ", 0, {}, 0},
      {"10.0.0.1/ 24", 0, {}, 0},
      {"0x0a.0.0.1/8", 0, {}, 0},
      {"fd00::1/129", 0, {}, 0},
      {"fe80::1%eth0/64", 0, {}, 0},
      {"[fd00::1]/64", 0, {}, 0},
      {"fd00::1::2/64", 0, {}, 0},
      {"1:2:3:4:5:6:7:8::/64", 0, {}, 0},
      {"1:2:3:4:5:6:7/64", 0, {}, 0},
      {"12345::/64", 0, {}, 0},
      {"::ffff:01.2.3.4/120", 0, {}, 0},
      {"::1.2.3.4:5/64", 0, {}, 0},
      {"1:2:3:4:5:6:7:1.2.3.4/64", 0, {}, 0},
      {"::ffff:1.2.3/120", 0, {}, 0},
      {"fd00::g/64", 0, {}, 0},
      {std::string_view("::1\0x/128", 7), 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto got = parseCIDR(c.input);
    if (c.family == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "invalid CIDR address: " + std::string(c.input));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->family, c.family);
    // The raw address is viewed as characters to compare it with the literal, and the expected
    // view sets how many bytes are compared.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got->addr.data()), c.bytes.size()),
              c.bytes);
    EXPECT_EQ(got->prefixLen, c.prefixLen);
  }
}

TEST(NetworkOf, ClearsHostBits) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Lengths that are not a multiple of 8 split a byte: /12 keeps the top four bits of 31, which
  // gives 16, and /31 turns 255 into 254. In fd00::1:2:3/100 the first six groups take 96 bits,
  // and the four bits left cover only the zero top digit of group 0002, so both last groups become
  // 0. The ends count too: /0 clears the whole address and /32 nothing.
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.255/31", "10.1.2.254/31"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"fd00::1:2:3/100", "fd00::1:0:0/100"},
      {"fd00::ffff/127", "fd00::fffe/127"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"fd00::1/0", "::/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(networkOf(prefixOf(c.input)), prefixOf(c.want));
  }
}

TEST(PrefixToString, CanonicalForms) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"10.0.0.1/024", "10.0.0.1/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"FD00:0:0:0:0:0:0:0001/64", "fd00::1/64"},
      {"2001:db8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64"},
      {"2001:db8:0:1:0:0:0:1/64", "2001:db8:0:1::1/64"},
      {"2001:db8:0:1:1:1:1:1/64", "2001:db8:0:1:1:1:1:1/64"},
      {"1:2:3:4:5:6:7::/112", "1:2:3:4:5:6:7:0/112"},
      {"1::/16", "1::/16"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
      {"::1.2.3.4/128", "::102:304/128"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(prefixToString(prefixOf(c.input)), c.want);
  }
}

// Exactly the two forms devices report; the text comes back as it went in.
TEST(ParseEndpoint, StrictFormsOnly) {
  struct Case {
    std::string_view input;
    int family;  // 0 when the text must be refused
    std::string_view bytes = {};
    int port = 0;
  };
  // The port runs from 1 to 65535, in digits alone. IPv6 needs its brackets, since the 80 in
  // 2001:db8::1:80 could be a group as well as a port, and IPv4 must not have them. Host names are
  // refused.
  const Case cases[] = {
      {"192.0.2.1:51820", AF_INET, "\xc0\x00\x02\x01", 51820},
      {"255.255.255.255:65535", AF_INET, "\xff\xff\xff\xff", 65535},
      {"[2001:db8::1]:1", AF_INET6,
       std::string_view("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 1},
      {"[::ffff:192.0.2.1]:4500", AF_INET6,
       std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16), 4500},
      {"", 0},
      {"192.0.2.1", 0},
      {"192.0.2.1:", 0},
      {"192.0.2.1:0", 0},
      {"192.0.2.1:65536", 0},
      {"192.0.2.1:+80", 0},
      {"192.0.2.1: 80", 0},
      {"192.0.2.1:123456", 0},
      {"192.0.2.01:80", 0},
      {"2001:db8::1:80", 0},
      {"[2001:db8::1]", 0},
      {"[fe80::1%eth0]:80", 0},
      {"[192.0.2.1]:80", 0},
      {"example.com:80", 0},
      {"(none)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto got = parseEndpoint(c.input);
    if (c.family == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->family, c.family);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got->addr.data()), c.bytes.size()),
              c.bytes);
    EXPECT_EQ(got->port, c.port);
    // A row that must pass has to be written in the form endpointToString prints, with compressed
    // zeros and small letters, or this comparison fails.
    EXPECT_EQ(endpointToString(*got), c.input);
  }
}

TEST(ParseInterfaceAddress, Table) {
  struct Case {
    std::string_view input;
    std::string_view prefix;  // empty when the text must fail
    std::string_view label;
  };
  // The label is what stands between the first space and the second. Two spaces in a row therefore
  // give an empty label, and a tab does not separate, so it spoils the prefix.
  const Case cases[] = {
      {"10.0.0.1/24", "10.0.0.1/24", ""},
      {"10.0.0.1/24 wg0:a", "10.0.0.1/24", "wg0:a"},
      {"10.0.0.1/24 wg0:a extra parts", "10.0.0.1/24", "wg0:a"},
      {"10.0.0.1/24 ", "10.0.0.1/24", ""},
      {"10.0.0.1/24  wg0:a", "10.0.0.1/24", ""},
      {"fd00::1/64 wg0:v6", "fd00::1/64", "wg0:v6"},
      {"", "", ""},
      {" 10.0.0.1/24", "", ""},
      {"10.0.0.1/24\twg0", "", ""},
      {"10.0.0.1 wg0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto got = parseInterfaceAddress(c.input);
    if (c.prefix.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text,
                "invalid CIDR address: " + std::string(c.input.substr(0, c.input.find(' '))));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->prefix, prefixOf(c.prefix));
    EXPECT_EQ(got->label, c.label);
  }
}

}  // namespace
}  // namespace wgk
