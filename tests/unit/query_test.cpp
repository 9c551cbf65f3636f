/*
 * Checks the parsing of query strings and request targets, and the escaping of paths, with inputs
 * set against exact results. The two parsers treat bad input differently: a query loses only the
 * faulty pair, while a target is refused as a whole. Lookup exists in two forms, over parsed pairs
 * and over the raw text, and a cross check demands the same answer from both, so a change to the
 * pair rules has to reach both.
 */
#include "api/query.hpp"

#include <gtest/gtest.h>

namespace wgk {
namespace {

TEST(ParseQuery, FormRules) {
  struct Case {
    std::string name;
    std::string query;
    QueryPairs want;
  };
  // Pairs are split at & and then at the first =, and only afterwards decoded, so an escaped
  // separator is plain data: "k=a%26b" gives the value "a&b". A semicolon does not separate; it
  // discards everything up to the next &, which is why "a=1;b=2&k=v" keeps only k.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one pair", "public_key=abc", {{"public_key", "abc"}}},
      {"plus is space", "k=a+b", {{"k", "a b"}}},
      {"percent escapes", "k=a%2Bb%3d%3D", {{"k", "a+b=="}}},
      {"escaped key", "public%5Fkey=x", {{"public_key", "x"}}},
      {"no equals", "flag&k=v", {{"flag", ""}, {"k", "v"}}},
      {"value keeps later equals", "k=a=b", {{"k", "a=b"}}},
      {"empty pairs skipped", "&&k=v&", {{"k", "v"}}},
      {"empty key kept", "=v", {{"", "v"}}},
      {"semicolon pair dropped", "a=1;b=2&k=v", {{"k", "v"}}},
      {"bad escape drops pair", "k=%zz&k=ok", {{"k", "ok"}}},
      {"truncated escape drops pair", "k=abc%2", {}},
      {"bad escape in key drops pair", "%g1=x&y=z", {{"y", "z"}}},
      {"repeated key keeps order", "k=1&k=2", {{"k", "1"}, {"k", "2"}}},
      {"escaped ampersand", "k=a%26b", {{"k", "a&b"}}},
      {"raw bytes pass", "k=\xc3\xa9", {{"k", "\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseQuery(c.query), c.want);
  }
}

TEST(ParseQuery, FirstValue) {
  // A key that is present with an empty value answers with an empty string and hides the later
  // "second"; only a missing key gives nullopt. Keys are matched by exact case.
  QueryPairs pairs = parseQuery("a=1&public_key=&public_key=second");
  EXPECT_EQ(firstQueryValue(pairs, "public_key"), std::optional<std::string>(""));
  EXPECT_EQ(firstQueryValue(pairs, "a"), std::optional<std::string>("1"));
  EXPECT_EQ(firstQueryValue(pairs, "missing"), std::nullopt);
  EXPECT_EQ(firstQueryValue(pairs, "A"), std::nullopt);
}

// The raw form must answer what the decoded pairs answer, whatever the query holds.
TEST(ParseQuery, FirstValueOfRawQueryAgreesWithPairs) {
  // Some rows catch a lookup that compares raw text too early. In
  // "public_key=%zz&public_key=second" the first pair is dropped, so the answer is "second";
  // "public+key" decodes to a name with a space and must not match public_key.
  const std::vector<std::string> queries = {
      "",
      "public_key=abc",
      "k=a+b",
      "k=a%2Bb%3d%3D",
      "public%5Fkey=x&public_key=y",
      "flag&k=v",
      "k=a=b",
      "&&k=v&",
      "=v",
      "a=1;b=2&k=v",
      "k=%zz&k=ok",
      "k=abc%2",
      "%g1=x&y=z",
      "k=1&k=2",
      "public_key=%zz&public_key=second",
      "public_key;x=1&public_key=2",
      "public+key=1&public_key=2",
      "public_key",
      "public_key=&public_key=second",
      "x=1&public_key=AAAA%2B%2F%3D&public_key=other",
  };
  const std::vector<std::string> keys = {"public_key", "k", "a",          "flag",
                                         "",           "y", "public key", "missing"};
  for (const std::string& query : queries) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(query + " / " + key);
      // The string_view argument selects the lookup that works on raw text.
      EXPECT_EQ(firstQueryValue(std::string_view(query), key),
                firstQueryValue(parseQuery(query), key));
    }
  }
}

TEST(ParseRequestTarget, Forms) {
  struct Case {
    std::string name;
    std::string target;
    std::string path;
    std::string query;
    bool ok = true;
  };
  // The target is cut at the first raw question mark before the path is decoded, so "/a%3Fb?c" has
  // the path "/a?b" and the query "c". The query is handed on undecoded, and a plus in the path
  // stays a plus. An absolute target without a path gives an empty path, not "/".
  const std::vector<Case> cases = {
      {"origin", "/peer", "/peer", ""},
      {"query", "/peer?public_key=a+b", "/peer", "public_key=a+b"},
      {"empty query", "/peer?", "/peer", ""},
      {"second question mark stays in query", "/p?a=1?b", "/p", "a=1?b"},
      {"path escapes decoded, plus kept", "/pe%65r+x", "/peer+x", ""},
      {"escaped question mark is path", "/a%3Fb?c", "/a?b", "c"},
      {"absolute", "http://example.com:8080/peer?x=1", "/peer", "x=1"},
      {"absolute without path", "http://example.com", "", ""},
      {"absolute with query only", "http://h?x", "", "x"},
      {"bad path escape", "/a%zz", "", "", false},
      {"asterisk", "*", "", "", false},
      {"authority form", "example.com:443", "", "", false},
      {"relative", "peer", "", "", false},
      {"empty", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseRequestTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused target holds no value, so its fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rawQuery, c.query);
  }
}

TEST(EscapePath, KeepsPathCharactersEscapesTheRest) {
  EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // The percent sign is escaped too, so "%e" becomes "%25e" and is not taken for an escape later.
  // Other bytes become two uppercase hex digits, padded with a zero: 0x01 gives %01.
  EXPECT_EQ(escapePath("/a b?c#d%e\"<>\x01\xff"), "/a%20b%3Fc%23d%25e%22%3C%3E%01%FF");
}

}  // namespace
}  // namespace wgk
