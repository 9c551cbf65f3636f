/*
 * Drives the peer endpoint with whole HTTP requests against a fake device and compares the replies
 * byte for byte where headers matter. A request is built, handed to the handler with its raw
 * query, and the event loop is run until the device calls behind it have finished. The fake host
 * is then asked which peers it holds and how many configure calls it saw, which tells a refusal
 * made before the device from one made by it.
 */
#include "agent/peer_handler.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/write.hpp>

#include "api/query.hpp"
#include "common/key.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

const std::string kDevice = "wgtest0";
// The replies end in a newline that counts towards Content-Length: 37 bytes for this one and 39
// for the next.
const std::string kAdded = "{\"status\":\"Peer added successfully\"}\n";
const std::string kRemoved = "{\"status\":\"Peer removed successfully\"}\n";

HttpRequest request(std::string method, std::string target, std::string body = "") {
  HttpRequest r;
  // Set as text, not as a verb, so that "post" in lower case reaches the handler unchanged.
  r.method_string(method);
  r.target(target);
  r.version(11);
  r.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  r.prepare_payload();
  return r;
}

// The handler's reply, with its device calls completed on a loop of the test's own and the
// target's query handed over as the router does.
HttpResponse answer(Agent& agent, const HttpRequest& r) {
  boost::asio::io_context io(1);
  std::optional<HttpResponse> reply;
  handlePeer(agent, r,
             HandlerContext{io.get_executor(), parseRequestTarget(r.target()).value().rawQuery},
             [&](HttpResponse got) { reply = std::move(got); });
  // Returns when no work is left, by which time the handler must have replied; otherwise value()
  // below throws and the test fails.
  io.run();
  return std::move(reply).value();
}

std::string wire(const HttpResponse& reply) {
  std::ostringstream out;
  out << reply;
  return out.str();
}

std::vector<std::string> networks(const fake::FakePeer& peer) {
  std::vector<std::string> out;
  for (const IpPrefix& p : peer.AllowedIPs) out.push_back(prefixToString(p));
  return out;
}

// Members are built in the order written and destroyed in reverse, so the host outlives the agent
// that refers to it and the log captures for longer than both. The device is added in the
// constructor body, after the agent exists.
class PeerHandlerTest : public ::testing::Test {
 protected:
  PeerHandlerTest() { host.addDevice(kDevice); }
  fake::CapturedLog log;
  fake::FakeHost host;
  fake::TestAgent agent{host, kDevice};
  std::string keyA = keyToString(fake::testKey(1));
  std::string keyB = keyToString(fake::testKey(2));
};

TEST_F(PeerHandlerTest, OtherMethodsAreNotAllowed) {
  Router router;
  addRoute(router, "/peer", peerHandler(agent));
  for (std::string method : {"GET", "PUT", "PATCH", "post", "delete", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The key is valid in both the query and the body, so a handler that overlooked the method
    // would reach the device and show up in the call count below.
    HttpResponse reply = routeRequest(
        router, request(method, "/peer?public_key=" + keyA, "{\"publicKey\":\"" + keyA + "\"}"));
    EXPECT_EQ(wire(reply),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n"
              "Method not allowed\n");
  }
  // HEAD gets the headers of the full reply, Content-Length 19 included, but no body bytes.
  HttpResponse head = routeRequest(router, request("HEAD", "/peer"));
  EXPECT_EQ(wire(head),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n");
  EXPECT_EQ(host.callCount(fake::Op::ConfigureDevice), 0);
}

TEST_F(PeerHandlerTest, AddReplies) {
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string reply;
  };
  std::string badKey = "not-a-key";
  // Unreadable JSON is answered with 400, while a readable peer with a bad key or network gets
  // 500. The key error's text is taken from parseKey itself, so only the prefix is fixed here.
  const std::vector<Case> cases = {
      {"added", "{\"publicKey\":\"" + keyA + "\",\"allowedIps\":[\"10.0.0.1/32\"]}", 201, kAdded},
      {"empty body", "", 400, "EOF\n"},
      {"ends inside the value", "{\"publicKey\":", 400, "unexpected EOF\n"},
      {"syntax error", "x", 400, "invalid character 'x' looking for beginning of value\n"},
      {"bad key", "{\"publicKey\":\"" + badKey + "\"}", 500,
       "failed to parse public key: " + parseKey(badKey).error().text + "\n"},
      {"bad network", "{\"publicKey\":\"" + keyA + "\",\"allowedIps\":[\"10.0.0.1/32 \"]}", 500,
       "failed to parse allowed IP: invalid CIDR address: 10.0.0.1/32 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse reply = answer(agent, request("POST", "/peer", c.body));
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.reply);
  }
  // Only the readable peer with a valid key and networks reached the device.
  EXPECT_EQ(host.callCount(fake::Op::ConfigureDevice), 1);
  EXPECT_EQ(wire(answer(agent, request("POST", "/peer", "{\"publicKey\":\"" + keyB + "\"}"))),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 37\r\n\r\n" +
                kAdded);
}

TEST_F(PeerHandlerTest, AddReadsOnlyTheFirstValue) {
  std::string body = "{\"publicKey\":\"" + keyA + "\",\"allowedIps\":[\"10.1.2.3/24\"]} " +
                     "{\"publicKey\":\"" + keyB + "\"} trailing garbage {";
  HttpResponse reply = answer(agent, request("POST", "/peer", body));
  EXPECT_EQ(reply.result_int(), 201);
  auto peers = host.peers(kDevice);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(keyToString(peers[0].PublicKey), keyA);
  EXPECT_EQ(networks(peers[0]), std::vector<std::string>{"10.1.2.0/24"});
}

TEST_F(PeerHandlerTest, AddDeviceFailure) {
  host.failOn(fake::Op::ConfigureDevice, 0, Error{"permission denied", EPERM});
  HttpResponse reply = answer(agent, request("POST", "/peer", "{\"publicKey\":\"" + keyA + "\"}"));
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body(), "failed to add peer: permission denied\n");
}

TEST_F(PeerHandlerTest, RemoveReplies) {
  // Seven characters replace seven, so the length stays right and the decoded spaces are what make
  // the key invalid.
  std::string plusKey = "a+b/c+d" + keyA.substr(7);  // a "+" not percent-encoded becomes a space
  struct Case {
    std::string name;
    std::string target;
    unsigned status;
    std::string reply;
  };
  // The first public_key decides even when it is empty and a good one follows. A pair containing
  // ";" is dropped whole, and parameter names are case-sensitive.
  const std::vector<Case> cases = {
      {"no query", "/peer", 400, "Missing public_key query parameter\n"},
      {"empty value", "/peer?public_key=", 400, "Missing public_key query parameter\n"},
      {"first value empty", "/peer?public_key=&public_key=" + keyA, 400,
       "Missing public_key query parameter\n"},
      {"other name", "/peer?Public_Key=" + keyA, 400, "Missing public_key query parameter\n"},
      {"dropped for semicolon", "/peer?public_key=" + keyA + ";x", 400,
       "Missing public_key query parameter\n"},
      {"unencoded plus", "/peer?public_key=" + plusKey, 500,
       "failed to parse public key: " + parseKey("a b/c d" + keyA.substr(7)).error().text + "\n"},
      {"removed", "/peer?x=1&public_key=" + keyA, 200, kRemoved},
      {"unknown key still 200", "/peer?public_key=" + keyB, 200, kRemoved},
  };
  host.addPeer(kDevice, fake::FakePeer{fake::testKey(1), {}, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse reply = answer(agent, request("DELETE", c.target));
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.reply);
  }
  EXPECT_TRUE(host.peers(kDevice).empty());
  // The two successful cases each made one call, the unknown key included; the six refused ones
  // were stopped before the device.
  EXPECT_EQ(host.callCount(fake::Op::ConfigureDevice), 2);
}

TEST_F(PeerHandlerTest, RemoveDecodesPercentEscapes) {
  WireGuardKey key = fake::testKey(0xfb);  // its text holds "+" and "/"
  std::string text = keyToString(key);
  std::string encoded;
  for (char c : text) {
    // "+" has to be escaped or it would decode to a space; "/" and "=" are escaped as well to show
    // that each is decoded back.
    encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  ASSERT_NE(encoded, text);
  host.addPeer(kDevice, fake::FakePeer{key, {}, 0, 0});
  EXPECT_EQ(wire(answer(agent, request("DELETE", "/peer?public_key=" + encoded))),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 39\r\n\r\n" +
                kRemoved);
  EXPECT_TRUE(host.peers(kDevice).empty());
}

// The key is not on the device, yet the request still goes there, so the device's own error comes
// back behind the handler's prefix.
TEST_F(PeerHandlerTest, RemoveDeviceFailure) {
  host.failOn(fake::Op::ConfigureDevice, 0, Error{"no such device", ENODEV});
  HttpResponse reply = answer(agent, request("DELETE", "/peer?public_key=" + keyA));
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body(), "failed to remove peer: no such device\n");
}

}  // namespace
}  // namespace wgk
