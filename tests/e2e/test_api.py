"""The control API end to end: the real binary serving a real wireguard-go device in a namespace
made here, spoken to over raw sockets so that every byte of the replies is seen.

The agent is started against an interface that already exists, so it leaves the device as it is,
reconciles its (empty) peer list and serves on the namespace's loopback.
"""

import base64
import os
import re
import resource
import shutil
import socket
import time
import urllib.parse

import pytest

from conftest import free_port, genkey, in_netns, wait_for, write_config

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]


ADDED = b'{"status":"Peer added successfully"}\n'
REMOVED = b'{"status":"Peer removed successfully"}\n'
TEXT = "text/plain; charset=utf-8"
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                  r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
# A fixed key whose text holds "+", "/" and "=": all three need care in a query.
PLUS_KEY = base64.b64encode(bytes([0xFB] * 32)).decode()



class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # [(name, value)] in order, Date left out
        self.date = None
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def __repr__(self):
        return f"Reply({self.status_line!r}, {self.headers!r}, {self.body!r})"


class Conn:
    """One client connection inside the namespace; reads replies exactly as sent."""

    def __init__(self, ns_name, port, family=socket.AF_INET, host="127.0.0.1", timeout=5.0):
        self.sock = in_netns(ns_name, lambda: socket.socket(family, socket.SOCK_STREAM))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_reply(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.split(b"\r\n")
        headers = []
        date = None
        for line in lines[1:]:
            name, value = line.decode().split(":", 1)
            if name.lower() == "date":
                date = value.strip()
            else:
                headers.append((name, value.strip()))
        reply = Reply(lines[0], headers, b"")
        reply.date = date
        length = int(reply.header("Content-Length") or 0)
        if not head:
            while len(self.buf) < length:
                self._fill()
            reply.body, self.buf = self.buf[:length], self.buf[length:]
        return reply

    def closed_by_peer(self):
        """True when the server closed the connection (after any pending bytes)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def request_bytes(method, target, body=b"", headers=(), version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", "Host: agent"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Api:
    def __init__(self, ns, ifname, agent, port):
        self.ns, self.ifname, self.agent, self.port = ns, ifname, agent, port

    def conn(self, **kw):
        return Conn(self.ns.name, self.port, **kw)

    def call(self, method, target, body=b"", headers=(), version="HTTP/1.1"):
        c = self.conn()
        try:
            c.send(request_bytes(method, target, body, headers + (("Connection", "close"),),
                                 version))
            return c.read_reply(head=method == "HEAD")
        finally:
            c.close()

    def peers(self):
        return {k: sorted(v["allowed_ips"]) for k, v in self.ns.wg_dump(self.ifname)["peers"].items()}


def start_api(ns, ifname, start_agent, tmp_path, env=None, listen_host="127.0.0.1"):
    port = free_port()
    config = write_config(tmp_path / f"config-{port}.json")
    agent = start_agent(ns, ["--config", config, "--interface", ifname,
                             "--listen", f"{listen_host}:{port}"], env=env)
    agent.wait_log("Starting server on")

    def listening():
        try:
            Conn(ns.name, port, timeout=0.5).close()
            return True
        except OSError:
            assert agent.proc.poll() is None, f"agent exited; log:\n{agent.stderr}"
            return False

    wait_for(listening, what="the agent to listen")
    return Api(ns, ifname, agent, port)


@pytest.fixture
def api(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    return start_api(ns, ifname, start_agent, tmp_path)


def error_headers(length, extra=()):
    return [("Content-Type", TEXT), ("X-Content-Type-Options", "nosniff"),
            ("Content-Length", str(length)), *extra]


def add_body(key, ips=()):
    ips = ", ".join(f'"{ip}"' for ip in ips)
    return f'{{"publicKey": "{key}", "allowedIps": [{ips}]}}'.encode()


def test_peer_endpoint_rows(api):
    """Every row of the endpoint table and its edge cases, checked byte for byte and on the
    device, in an order where each step builds on the device state left by the ones before."""
    _, key_a = genkey()
    _, key_b = genkey()
    _, key_c = genkey()
    close = [("Connection", "close")]

    def created(reply):
        assert reply.status_line == b"HTTP/1.1 201 Created"
        assert reply.headers == [("Content-Type", TEXT), ("Content-Length", "37"), *close]
        assert reply.body == ADDED
        assert DATE.match(reply.date)

    def failed(reply, status_line, message):
        assert reply.status_line == status_line
        body = message.encode() + b"\n"
        assert reply.headers == error_headers(len(body), close)
        assert reply.body == body

    # Add, with host bits set in a network: the enclosing network is applied.
    created(api.call("POST", "/peer", add_body(key_a, ["10.20.0.5/24", "fd00::1/128"])))
    assert api.peers() == {key_a: ["10.20.0.0/24", "fd00::1/128"]}
    # Adding the same key again adds networks; the old ones stay.
    created(api.call("POST", "/peer", add_body(key_a, ["10.30.0.0/16"])))
    assert api.peers() == {key_a: ["10.20.0.0/24", "10.30.0.0/16", "fd00::1/128"]}
    # Two objects in one body: the first is applied, the second never looked at.
    created(api.call("POST", "/peer", add_body(key_b) + add_body(key_c, ["10.40.0.0/16"])))
    assert set(api.peers()) == {key_a, key_b}
    # The body's content type plays no part.
    created(api.call("POST", "/peer", add_body(key_c), headers=(("Content-Type", "text/html"),)))
    assert api.peers()[key_c] == []
    before = api.peers()

    bad_request = b"HTTP/1.1 400 Bad Request"
    server_error = b"HTTP/1.1 500 Internal Server Error"
    failed(api.call("POST", "/peer"), bad_request, "EOF")
    failed(api.call("POST", "/peer", b'{"publicKey": "'), bad_request, "unexpected EOF")
    failed(api.call("POST", "/peer", b"<html>"), bad_request,
           "invalid character '<' looking for beginning of value")
    failed(api.call("POST", "/peer", add_body("not a key!")), server_error,
           "failed to parse public key: illegal base64 data at input byte 3")
    failed(api.call("POST", "/peer", add_body(key_a, ["10.50.0.0/16 "])), server_error,
           "failed to parse allowed IP: invalid CIDR address: 10.50.0.0/16 ")
    for method in ("post", "GET", "PUT", "PATCH", "OPTIONS"):
        failed(api.call(method, "/peer?public_key=" + urllib.parse.quote(key_a, safe=""),
                        add_body(key_a, ["10.60.0.0/16"])),
               b"HTTP/1.1 405 Method Not Allowed", "Method not allowed")
    head = api.call("HEAD", "/peer")
    assert head.status_line == b"HTTP/1.1 405 Method Not Allowed"
    assert head.headers == error_headers(19, close) and head.body == b""

    missing = "Missing public_key query parameter"
    failed(api.call("DELETE", "/peer"), bad_request, missing)
    failed(api.call("DELETE", "/peer?public_key="), bad_request, missing)
    failed(api.call("DELETE", "/peer?public_key=&public_key=" + key_a), bad_request, missing)
    # An unencoded "+" reads as a space, which no key text holds.
    failed(api.call("DELETE", "/peer?public_key=" + PLUS_KEY), server_error,
           "failed to parse public key: illegal base64 data at input byte 0")

    # Unrouted paths, and unclean ones that are redirected before any handler runs.
    for target in ("/peer/", "/Peer", "/peers", "/", "/other?x=1"):
        failed(api.call("POST", target, add_body(key_a, ["10.70.0.0/16"])),
               b"HTTP/1.1 404 Not Found", "404 page not found")
    moved = api.call("DELETE", "/x/..//peer?public_key=" + key_a)
    assert moved.status_line == b"HTTP/1.1 301 Moved Permanently"
    assert moved.headers == [("Location", "/peer?public_key=" + key_a), ("Content-Length", "0"),
                             *close]
    moved = api.call("GET", "/a/./b")
    assert moved.headers == [("Location", "/a/b"), ("Content-Type", "text/html; charset=utf-8"),
                             ("Content-Length", "39"), *close]
    assert moved.body == b'<a href="/a/b">Moved Permanently</a>.\n\n'
    assert api.peers() == before

    # Remove: a percent-encoded key, then a key the device does not have.
    def removed(reply):
        assert reply.status_line == b"HTTP/1.1 200 OK"
        assert reply.headers == [("Content-Type", TEXT), ("Content-Length", "39"), *close]
        assert reply.body == REMOVED

    removed(api.call("DELETE", "/peer?x=1&public_key=" + urllib.parse.quote(key_a, safe="")))
    assert set(api.peers()) == {key_b, key_c}
    _, unknown = genkey()
    removed(api.call("DELETE", "/peer?public_key=" + urllib.parse.quote(unknown, safe="")))
    assert set(api.peers()) == {key_b, key_c}

    messages = api.agent.log_messages()
    assert f"Peer {key_a} added successfully" in messages
    assert f"Peer {key_a} removed successfully" in messages


def test_http10_and_keep_alive(api):
    _, key = genkey()
    # HTTP/1.0 without keep-alive: answered in 1.0, then closed.
    c = api.conn()
    c.send(request_bytes("POST", "/peer", add_body(key), version="HTTP/1.0"))
    reply = c.read_reply()
    assert reply.status_line == b"HTTP/1.0 201 Created"
    assert reply.headers == [("Content-Type", TEXT), ("Content-Length", "37")]
    assert reply.body == ADDED
    assert c.closed_by_peer()
    c.close()

    # HTTP/1.0 asking for keep-alive gets it, and a second request on the same connection.
    c = api.conn()
    c.send(request_bytes("GET", "/nope", version="HTTP/1.0", headers=(("Connection", "keep-alive"),)))
    reply = c.read_reply()
    assert reply.status_line == b"HTTP/1.0 404 Not Found"
    assert reply.header("Connection") == "keep-alive"
    c.send(request_bytes("DELETE", "/peer?public_key=" + urllib.parse.quote(key, safe=""),
                         version="HTTP/1.0"))
    reply = c.read_reply()
    assert reply.status_line == b"HTTP/1.0 200 OK" and reply.body == REMOVED
    assert c.closed_by_peer()
    c.close()

    # HTTP/1.1: two requests one after the other, then two sent at once; answered in order.
    c = api.conn()
    c.send(request_bytes("POST", "/peer", add_body(key, ["10.1.0.0/16"])))
    first = c.read_reply()
    c.send(request_bytes("GET", "/peer"))
    second = c.read_reply()
    assert (first.status, first.body, first.header("Connection")) == (201, ADDED, None)
    assert (second.status, second.body) == (405, b"Method not allowed\n")
    c.send(request_bytes("POST", "/peer", add_body(key, ["10.2.0.0/16"])) +
           request_bytes("HEAD", "/peer") +
           request_bytes("DELETE", "/peer?public_key=" + urllib.parse.quote(key, safe=""),
                         headers=(("Connection", "close"),)))
    assert c.read_reply().status == 201
    head = c.read_reply(head=True)
    assert (head.status, head.header("Content-Length")) == (405, "19")
    last = c.read_reply()
    assert (last.status, last.body, last.header("Connection")) == (200, REMOVED, "close")
    assert c.closed_by_peer()
    c.close()
    assert api.peers() == {}


def test_bearer_token(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    token = "T0ken-" + genkey()[0][:20].replace("+", "-").replace("/", "_")
    api = start_api(ns, ifname, start_agent, tmp_path, env={"WGKEEPER_API_TOKEN": token})
    _, key = genkey()
    unauthorized = error_headers(13, [("WWW-Authenticate", "Bearer"), ("Connection", "close")])
    for headers in ((), (("Authorization", "Bearer " + token[:-1]),),
                    (("Authorization", "Bearer " + token + "x"),),
                    (("Authorization", "Basic " + token),)):
        for method, target in (("POST", "/peer"), ("DELETE", "/peer?public_key=x"), ("GET", "/peer")):
            reply = api.call(method, target, add_body(key) if method == "POST" else b"",
                             headers=headers)
            assert reply.status_line == b"HTTP/1.1 401 Unauthorized"
            assert reply.headers == unauthorized and reply.body == b"Unauthorized\n"
    assert api.peers() == {}
    # Unrouted paths are not guarded: nothing there to protect.
    assert api.call("GET", "/other").status == 404

    auth = (("Authorization", "Bearer " + token),)
    assert api.call("POST", "/peer", add_body(key), headers=auth).body == ADDED
    assert api.peers() == {key: []}
    assert api.call("GET", "/peer", headers=auth).status == 405
    assert api.agent.log_messages().count("Control API requires a bearer token") == 1
    assert token not in api.agent.stderr


def test_token_file_and_bad_token_settings(netns_factory, start_agent, tmp_path):
    ns = netns_factory()
    ifname = ns.start_wireguard_go()
    token_file = tmp_path / "token"
    token_file.write_text("from-a-file\n")
    api = start_api(ns, ifname, start_agent, tmp_path,
                    env={"WGKEEPER_API_TOKEN_FILE": str(token_file)})
    _, key = genkey()
    assert api.call("POST", "/peer", add_body(key)).status == 401
    assert api.call("POST", "/peer", add_body(key),
                    headers=(("Authorization", "Bearer from-a-file"),)).status == 201
    api.agent.stop()

    empty = tmp_path / "empty"
    empty.write_text("\n")
    for env, text in (({"WGKEEPER_API_TOKEN_FILE": str(empty)}, "api token is empty"),
                      ({"WGKEEPER_API_TOKEN_FILE": str(tmp_path / "absent")},
                       f"open {tmp_path / 'absent'}: no such file or directory")):
        config = write_config(tmp_path / "config.json")
        agent = start_agent(ns, ["--config", config, "--interface", ifname,
                                 "--listen", f"127.0.0.1:{free_port()}"], env=env)
        assert agent.wait_exit() == 1
        assert text in agent.stderr
        assert "Starting server on" not in agent.stderr


def test_oversized_body_is_refused_and_nothing_applied(api):
    _, key = genkey()
    body = add_body(key) + b" " * (1024 * 1024)
    # Refused on its Content-Length, before the body is read; the reply still arrives.
    c = api.conn()
    c.send(request_bytes("POST", "/peer", body))
    reply = c.read_reply()
    assert reply.status_line == b"HTTP/1.1 413 Payload Too Large"
    assert reply.headers == error_headers(23, [("Connection", "close")])
    assert reply.body == b"Request body too large\n"
    c.close()
    # Chunked, so the size shows only while reading.
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 65536]), body[i:i + 65536])
                       for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
    c = api.conn()
    c.send(b"POST /peer HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)
    reply = c.read_reply()
    assert (reply.status, reply.body) == (413, b"Request body too large\n")
    c.close()
    assert api.peers() == {}
    # Exactly at the limit is fine.
    exact = add_body(key)
    exact += b" " * (1024 * 1024 - len(exact))
    assert api.call("POST", "/peer", exact).status == 201


def test_idle_and_slow_connections_hold_up_nobody(api):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    held = []
    try:
        for i in range(1000):
            c = api.conn()
            if i % 10 == 0:  # a slow client, in the middle of its request line
                c.send(b"POST /peer HT")
            held.append(c)
        _, key = genkey()
        started = time.monotonic()
        reply = api.call("POST", "/peer", add_body(key))
        elapsed = time.monotonic() - started
        assert reply.status == 201
        assert elapsed < 2.0, f"answer took {elapsed:.2f}s beside 1000 idle connections"
        # The held connections are still served once they speak.
        held[1].send(request_bytes("GET", "/nope"))
        assert held[1].read_reply().status == 404
    finally:
        for c in held:
            c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_malformed_requests(api):
    for raw, status_line in (
            (b"GET /peer HTTP/2.0\r\nHost: a\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported"),
            (b"GET /peer HTTP/1.2\r\nHost: a\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported"),
            (b"GET /peer HTTP/1.1\r\nBad Header\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
            (b"GET /peer HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
             b"HTTP/1.1 431 Request Header Fields Too Large"),
            (b"GET /a%zz HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request")):
        c = api.conn()
        c.send(raw)
        reply = c.read_reply()
        assert reply.status_line == status_line, raw[:40]
        assert reply.header("Connection") == "close"
        assert c.closed_by_peer()
        c.close()
    # Expect: 100-continue gets the interim reply before the body is sent.
    _, key = genkey()
    c = api.conn()
    body = add_body(key)
    c.send(b"POST /peer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
           % len(body))
    assert c.read_reply(head=True).status_line == b"HTTP/1.1 100 Continue"
    c.send(body)
    assert c.read_reply().body == ADDED
    c.close()


def test_listen_on_all_addresses_and_bind_failure(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    port = free_port()
    config = write_config(tmp_path / "config.json")
    agent = start_agent(ns, ["--config", config, "--interface", ifname, "--listen", f":{port}"])
    agent.wait_log("Starting server on :%d" % port)

    def answers(family, host):
        try:
            c = Conn(ns.name, port, family=family, host=host, timeout=1.0)
        except OSError:
            return False
        c.send(request_bytes("GET", "/x", headers=(("Connection", "close"),)))
        return c.read_reply().status == 404

    wait_for(lambda: answers(socket.AF_INET, "127.0.0.1"), what="IPv4 loopback")
    assert answers(socket.AF_INET6, "::1")

    # Another interface: a second agent on the same one would stop at the interface lock.
    other = ns.start_wireguard_go()
    second = start_agent(ns, ["--config", config, "--interface", other, "--listen", f":{port}"])
    assert second.wait_exit() == 1
    assert second.log_messages()[-2:] == [
        f"Starting server on :{port}", f"listen tcp :{port}: bind: address already in use"]
    third = start_agent(ns, ["--config", config, "--interface", other,
                             "--listen", f"127.0.0.1:{port}"])
    assert third.wait_exit() == 1
    assert third.log_messages()[-1] == f"listen tcp 127.0.0.1:{port}: bind: address already in use"


def test_slow_request_is_dropped_after_its_time(api):
    """A request must arrive whole within 10 seconds of its first byte; an idle connection
    between requests is allowed longer."""
    slow = api.conn(timeout=20.0)
    idle = api.conn(timeout=20.0)
    slow.send(b"POST /peer HTTP/1.1\r\nHost: a\r\n")
    started = time.monotonic()
    assert slow.closed_by_peer()
    elapsed = time.monotonic() - started
    assert 9.0 < elapsed < 13.0, elapsed
    slow.close()
    idle.send(request_bytes("GET", "/nope"))
    assert idle.read_reply().status == 404
    idle.close()
