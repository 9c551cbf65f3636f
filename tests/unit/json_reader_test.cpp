/*
 * Pins down the JSON reader and the two decoders built on it through tables of input and expected
 * text. Whole documents go through decodeWgConfig, where anything but whitespace after the value
 * is an error, while decodePeerStream reads one leading value and ignores what follows. Successful
 * results are flattened by show() and failures are compared by their exact message, so a change of
 * wording breaks these tests. The tables cover syntax errors, nesting depth, key matching,
 * repeated keys, type mismatches and string decoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "config/config.hpp"

namespace wgk {
namespace {

using namespace std::string_literals;

std::string show(const Peer& p) {
  std::string s = "{" + p.PublicKey + " [";
  // The comma follows each entry instead of separating them, so a list holding one empty string
  // prints as "[,]" and differs from an empty list, "[]".
  for (const auto& ip : p.AllowedIPs) s += ip + ",";
  return s + "]}";
}

std::string show(const WgConfig& c) {
  // The order is private key, port, address and then the peers without a separator. A record left
  // at its defaults prints as "|0||".
  std::string s = c.PrivateKey + "|" + std::to_string(c.ListenPort) + "|" + c.IpAddress + "|";
  for (const auto& p : c.Peers) s += show(p);
  return s;
}

std::string errorOf(std::string_view document) {
  auto r = decodeWgConfig(document);
  // An input that decodes by mistake yields "(no error)", which fails the comparison in the
  // calling test instead of reading an error that does not exist.
  return r ? "(no error)" : r.error().text;
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The message names the first byte that cannot continue the text and what the reader was in the
  // middle of. In "[01]" the number already ends after the 0, so the 1 is reported as following an
  // array element. In "-.5" a digit must come straight after the minus, so the dot is the
  // offending byte within the literal.
  const Case cases[] = {
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\",}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      // A syntax error anywhere outranks a type mismatch earlier in the text.
      {"{\"listenPort\":\"x\",}",
       "invalid character '}' looking for beginning of object key string"},
      // Unknown keys are skipped but their values must still be valid.
      {"{\"extra\":[1,{\"a\":tru}]}", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(errorOf(c.input), c.want);
  }
}

TEST(JsonReader, OffendingByteQuoting) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"1\"", "invalid character '\"' after top-level value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\"\0\""s, "invalid character '\\x00' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\x07\"", "invalid character '\\a' in string literal"},
      {"\"\x08\"", "invalid character '\\b' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\x0b\"", "invalid character '\\v' in string literal"},
      {"\"\x0c\"", "invalid character '\\f' in string literal"},
      {"\"\r\"", "invalid character '\\r' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xa1", "invalid character '\xc2\xa1' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x9f", "invalid character '\\u009f' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(errorOf(c.input), c.want);
  }
}

TEST(JsonReader, DocumentEndOfInput) {
  // Input that stops too early gets one message wherever it stops, including inside a number that
  // still needs a digit ("1.", "1e-"). Blank input counts as cut off too, whereas the stream
  // decoder reports plain "EOF" for it.
  for (std::string input : {"", "  \n\t", "{", "{\"privateKey\"", "{\"privateKey\":", "[1,",
                            "\"abc", "\"\\u12", "-", "1.", "1e", "1e-", "tru", "nul"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(errorOf(input), "unexpected end of JSON input");
  }
}

TEST(JsonReader, Depth) {
  // nested(2) gives "[[]]", so the argument is the number of arrays open at the deepest point.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 10000 open levels pass and the next opening bracket fails.
  EXPECT_TRUE(json::documentValue(nested(10000)));
  auto deep = json::documentValue(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "invalid character '[' exceeded max depth");

  // The enclosing object counts as one level; skipping the ignored value must not recurse.
  std::string ok = "{\"extra\":" + nested(9999) + ",\"listenPort\":5}";
  // One object plus 9999 arrays makes exactly 10000 levels. The port placed after the ignored
  // value shows that decoding picks up again at the right spot once the value has been skipped.
  auto config = decodeWgConfig(ok);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->ListenPort, 5);
  // With the enclosing object this reaches 10001 levels, so the limit also holds for values under
  // unknown keys.
  EXPECT_EQ(errorOf("{\"extra\":" + nested(10000) + "}"),
            "invalid character '[' exceeded max depth");
  // The stream decoder applies the same limit and counts the enclosing object in the same way.
  auto peer = decodePeerStream("{\"x\":" + nested(10000) + "}");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text, "invalid character '[' exceeded max depth");
}

TEST(JsonReader, DecodesWgConfig) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // show() of the record
  };
  // Repeated keys write over what is already there. In "later list read over earlier elements" the
  // second list has one element, which lands on peer "a": its key stays, its networks 1 and 2
  // become just 3, and peer "b" is cut off. An empty list in between drops the old contents, so
  // elements added later start blank. Null leaves text, numbers and existing peers alone but
  // empties a list. The Kelvin sign literal is split because the following "e" is a hex digit and
  // would join the \xaa escape.
  const Case cases[] = {
      {"empty object", "{}", "|0||"},
      {"top-level null", " null ", "|0||"},
      {"full",
       "{\"privateKey\":\"k\",\"listenPort\":51820,\"ipAddress\":\"10.0.0.1/24\","
       "\"peers\":[{\"publicKey\":\"p\",\"allowedIps\":[\"10.0.0.2/32\",\"fd00::2/128\"]}]}\n",
       "k|51820|10.0.0.1/24|{p [10.0.0.2/32,fd00::2/128,]}"},
      {"capitalised key", "{\"PrivateKey\":\"k\"}", "k|0||"},
      {"all capitals", "{\"PRIVATEKEY\":\"k\",\"LISTENPORT\":1,\"PEERS\":[{\"PUBLICKEY\":\"p\"}]}",
       "k|1||{p []}"},
      {"kelvin sign folds to k",
       "{\"private\xe2\x84\xaa"
       "ey\":\"k\"}",
       "k|0||"},
      {"escaped kelvin sign", "{\"private\\u212Aey\":\"k\"}", "k|0||"},
      {"long s folds to s", "{\"ipAddre\xc5\xbf\xc5\xbf\":\"a\"}", "|0|a|"},
      {"escape in key", "{\"\\u0070rivate\\u004bey\":\"k\"}", "k|0||"},
      {"dotless i does not fold to i", "{\"\xc4\xb1pAddress\":\"a\"}", "|0||"},
      {"near misses ignored", "{\"privateKeys\":\"x\",\"private_key\":\"y\",\"privateKe\":\"z\"}",
       "|0||"},
      {"unknown values skipped",
       "{\"extra\":{\"a\":[1,-2.5e+3,{\"b\":null}],\"c\":\"}]\\\"\"},\"listenPort\":5,\"f\":false}",
       "|5||"},
      {"port limits", "{\"listenPort\":-9223372036854775808}", "|-9223372036854775808||"},
      {"port max", "{\"listenPort\":9223372036854775807}", "|9223372036854775807||"},
      {"minus zero", "{\"listenPort\":-0}", "|0||"},
      {"null keeps text and number",
       "{\"privateKey\":\"k\",\"privateKey\":null,\"listenPort\":7,\"listenPort\":null}", "k|7||"},
      {"null empties lists", "{\"peers\":[{\"publicKey\":\"p\"}],\"peers\":null}", "|0||"},
      {"null empties allowedIps", "{\"peers\":[{\"allowedIps\":[\"a\"],\"allowedIps\":null}]}",
       "|0||{ []}"},
      {"null peer element", "{\"peers\":[null,{\"publicKey\":\"p\"}]}", "|0||{ []}{p []}"},
      {"null string element", "{\"peers\":[{\"allowedIps\":[null,\"a\"]}]}", "|0||{ [,a,]}"},
      {"later text wins", "{\"privateKey\":\"a\",\"PrivateKey\":\"b\"}", "b|0||"},
      {"later list read over earlier elements",
       "{\"peers\":[{\"publicKey\":\"a\",\"allowedIps\":[\"1\",\"2\"]},{\"publicKey\":\"b\"}],"
       "\"peers\":[{\"allowedIps\":[\"3\"]}]}",
       "|0||{a [3,]}"},
      {"null over an earlier element keeps it",
       "{\"peers\":[{\"publicKey\":\"a\"}],\"peers\":[null,{\"publicKey\":\"c\"}]}",
       "|0||{a []}{c []}"},
      {"cut elements do not come back",
       "{\"peers\":[{\"publicKey\":\"a\"},{\"publicKey\":\"b\"}],\"peers\":[],\"peers\":[{},{}]}",
       "|0||{ []}{ []}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeWgConfig(c.input);
    // Stops at the first case that fails to decode, as the next line reads the record from the
    // result.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(show(*r), c.want);
  }
}

TEST(JsonReader, TypeMismatches) {
  struct Case {
    std::string input;
    std::string want;
  };
  // A number for an integer field must be written without fraction or exponent, so 1.0 and 1e3 are
  // refused although their values are whole. One step outside the signed 64-bit range is refused
  // too, and in these cases the message quotes the number as written. The field path names the
  // keys passed through but gives no list index. The type at its end tells a wrong list ([]Peer)
  // from a wrong element in it (Peer).
  const Case cases[] = {
      {"{\"listenPort\":\"51820\"}",
       "json: cannot unmarshal string into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":1.5}",
       "json: cannot unmarshal number 1.5 into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":1.0}",
       "json: cannot unmarshal number 1.0 into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":1e3}",
       "json: cannot unmarshal number 1e3 into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":9223372036854775808}",
       "json: cannot unmarshal number 9223372036854775808 into field WgConfig.listenPort of type "
       "int64"},
      {"{\"listenPort\":-9223372036854775809}",
       "json: cannot unmarshal number -9223372036854775809 into field WgConfig.listenPort of type "
       "int64"},
      {"{\"listenPort\":true}",
       "json: cannot unmarshal bool into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":{}}",
       "json: cannot unmarshal object into field WgConfig.listenPort of type int64"},
      {"{\"listenPort\":[]}",
       "json: cannot unmarshal array into field WgConfig.listenPort of type int64"},
      {"{\"privateKey\":5}",
       "json: cannot unmarshal number into field WgConfig.privateKey of type string"},
      {"{\"peers\":{}}", "json: cannot unmarshal object into field WgConfig.peers of type []Peer"},
      {"{\"peers\":[1]}", "json: cannot unmarshal number into field WgConfig.peers of type Peer"},
      {"{\"peers\":[{\"allowedIps\":\"10.0.0.0/8\"}]}",
       "json: cannot unmarshal string into field WgConfig.peers.allowedIps of type []string"},
      {"{\"peers\":[{\"allowedIps\":[\"a\",5]}]}",
       "json: cannot unmarshal number into field WgConfig.peers.allowedIps of type string"},
      {"[]", "json: cannot unmarshal array into value of type WgConfig"},
      {"\"x\"", "json: cannot unmarshal string into value of type WgConfig"},
      // The first mismatch is reported; the path is unwound after each nested field.
      {"{\"listenPort\":\"x\",\"privateKey\":1}",
       "json: cannot unmarshal string into field WgConfig.listenPort of type int64"},
      {"{\"peers\":[{\"publicKey\":\"k\",\"allowedIps\":[]}],\"LISTENPORT\":\"x\"}",
       "json: cannot unmarshal string into field WgConfig.listenPort of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(errorOf(c.input), c.want);
  }
}

TEST(JsonReader, Strings) {
  // The UTF-8 form of U+FFFD, the replacement character that stands in for whatever cannot be
  // decoded.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string literal;  // JSON string body
    std::string want;
  };
  // A high surrogate is joined only with a low one right after it: d83d and de00 give 0x10000 +
  // (0x3d << 10) + 0x200 = U+1F600. After two highs and a low, the first high is replaced and the
  // second still pairs up. Bad UTF-8 is replaced byte by byte, so e2 82 before an "x" gives two
  // replacement characters and the "x" survives. Neither kind of damage makes decoding fail.
  const Case cases[] = {
      {"escapes", "a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t", "a\"b\\c/d\b\f\n\r\t"},
      {"bmp escape", "\\u00e9\\u20AC", "\xc3\xa9\xe2\x82\xac"},
      {"nul escape", "a\\u0000b", "a\0b"s},
      {"surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"lone high", "\\ud83dx", fffd + "x"},
      {"lone high at end", "\\ud83d", fffd},
      {"high then non-surrogate", "\\ud83d\\u0041", fffd + "A"},
      {"high then high then low", "\\ud83d\\ud83d\\ude00", fffd + "\xf0\x9f\x98\x80"},
      {"low then high", "\\ude00\\ud83d", fffd + fffd},
      {"valid utf-8 kept", "\xe2\x82\xac \xf0\x9f\x98\x80 \x7f",
       "\xe2\x82\xac \xf0\x9f\x98\x80 \x7f"},
      {"stray byte",
       "a\xff"
       "b",
       "a" + fffd + "b"},
      {"truncated sequence",
       "\xe2\x82"
       "x",
       fffd + fffd + "x"},
      {"overlong", "\xc0\xaf", fffd + fffd},
      {"encoded surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"sequence cut by quote", "\xf0\x9f\x98", fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeWgConfig("{\"privateKey\":\"" + c.literal + "\"}");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->PrivateKey, c.want);
  }
}

TEST(JsonReader, ExactNameBeatsFoldedName) {
  // The two names differ only in case, so a folded comparison alone cannot tell them apart. "ab"
  // must find index 1 even though index 0 also matches when folded. "AB" equals neither exactly
  // and gets the first folded match, 0. No match gives -1.
  const std::string_view names[] = {"Ab", "ab"};
  EXPECT_EQ(json::matchField("ab", names), 1);
  EXPECT_EQ(json::matchField("Ab", names), 0);
  EXPECT_EQ(json::matchField("AB", names), 0);
  EXPECT_EQ(json::matchField("abc", names), -1);
  EXPECT_EQ(json::matchField("", names), -1);
}

TEST(JsonReader, PeerStream) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // show() of the peer, or the error text
  };
  // A body with no value at all gives "EOF", and one that ends within a value gives "unexpected
  // EOF". Once the first value is complete, the rest is not looked at, so even a byte like 0xff
  // after it does no harm. "123abc" is therefore a type error about the number 123, not a syntax
  // error about the "a". The later cases vary the usual body slightly, in whitespace, field order,
  // escapes or a repeated field, and must decode by the same rules.
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"whitespace only", " \r\n\t", "EOF"},
      {"open object", "{", "unexpected EOF"},
      {"inside a string", "{\"publicKey\":\"ab", "unexpected EOF"},
      {"after a member", "{\"publicKey\":\"ab\" ", "unexpected EOF"},
      {"lone minus", "-", "unexpected EOF"},
      {"one object", "{\"publicKey\":\"k\",\"allowedIps\":[\"10.0.0.2/32\"]}",
       "{k [10.0.0.2/32,]}"},
      {"second object ignored", "{\"publicKey\":\"k\"}{\"publicKey\":\"other\"}", "{k []}"},
      {"garbage after ignored", " {\"publicKey\":\"k\"}}} \xff not json", "{k []}"},
      {"case-insensitive keys", "{\"PublicKey\":\"k\",\"ALLOWEDIPS\":[\"a\"]}", "{k [a,]}"},
      {"null", "null", "{ []}"},
      {"null then garbage", "null,", "{ []}"},
      {"html", "<html>", "invalid character '<' looking for beginning of value"},
      {"syntax error inside", "{\"publicKey\":\"k\",}",
       "invalid character '}' looking for beginning of object key string"},
      {"number then garbage", "123abc", "json: cannot unmarshal number into value of type Peer"},
      {"array", "[]", "json: cannot unmarshal array into value of type Peer"},
      {"bad element", "{\"allowedIps\":[1]}",
       "json: cannot unmarshal number into field Peer.allowedIps of type string"},
      {"bad key type", "{\"publicKey\":[\"k\"]}",
       "json: cannot unmarshal array into field Peer.publicKey of type string"},
      // The plain shape most bodies have, and what differs from it only a little.
      {"plain, two networks", "{\"publicKey\":\"k+/=\",\"allowedIps\":[\"a\",\"b\"]}",
       "{k+/= [a,b,]}"},
      {"plain, no networks", "{\"publicKey\":\"k\",\"allowedIps\":[]}", "{k []}"},
      {"plain, empty strings", "{\"publicKey\":\"\",\"allowedIps\":[\"\"]}", "{ [,]}"},
      {"plain then garbage", "{\"publicKey\":\"k\",\"allowedIps\":[\"a\"]}}\xff", "{k [a,]}"},
      {"escape in the key", "{\"publicKey\":\"a\\/b\",\"allowedIps\":[\"a\"]}", "{a/b [a,]}"},
      {"escape in a network", "{\"publicKey\":\"k\",\"allowedIps\":[\"a\",\"\\u0062\"]}",
       "{k [a,b,]}"},
      {"whitespace", "{\"publicKey\":\"k\", \"allowedIps\":[\"a\"]}", "{k [a,]}"},
      {"fields the other way", "{\"allowedIps\":[\"a\"],\"publicKey\":\"k\"}", "{k [a,]}"},
      {"a field after", "{\"publicKey\":\"k\",\"allowedIps\":[\"a\"],\"publicKey\":\"j\"}",
       "{j [a,]}"},
      {"cut off in a network", "{\"publicKey\":\"k\",\"allowedIps\":[\"a", "unexpected EOF"},
      {"cut off after a network", "{\"publicKey\":\"k\",\"allowedIps\":[\"a\",", "unexpected EOF"},
      {"a number for a network", "{\"publicKey\":\"k\",\"allowedIps\":[\"a\",2]}",
       "json: cannot unmarshal number into field Peer.allowedIps of type string"},
      {"a control byte in the key", "{\"publicKey\":\"a\tb\",\"allowedIps\":[]}",
       "invalid character '\\t' in string literal"},
      {"UTF-8 in a network", "{\"publicKey\":\"k\",\"allowedIps\":[\"\xc3\xa9\"]}",
       "{k [\xc3\xa9,]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodePeerStream(c.body);
    // Peer and error text share one expected column, so a case that succeeds where it should fail,
    // or the reverse, shows up as a plain text difference.
    EXPECT_EQ(r ? show(*r) : r.error().text, c.want);
  }
}

TEST(JsonReader, StreamValueStopsRightAfterTheValue) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Leading whitespace is dropped and the value ends with its own last byte: "[[]]]" gives "[[]]",
  // as the second closing bracket brings the depth back to zero. A number has no closing mark, so
  // it ends at the comma in "12," or at the end of the body.
  const Case cases[] = {
      {" {\"a\":[1]} {", "{\"a\":[1]}"},
      {"[[]]]", "[[]]"},
      {"12,", "12"},
      {"12", "12"},
      {"\"s\"x", "\"s\""},
      {"true false", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The text of the value comes back undecoded, which is why the expected strings keep their
    // quotes and brackets.
    auto r = json::streamValue(c.body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace wgk
