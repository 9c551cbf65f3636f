"""What an outsider can do to the agent, and what the agent now refuses to let happen: a device
socket of another network namespace taken for ours, a second agent on a managed interface, log
lines written by whoever supplies text, credentials in error texts, and a browser driving the API.

Every agent runs the real binary in namespaces made here; every server is the test's own.
"""

import json
import os
import re
import shutil
import socket
import threading
import urllib.parse

import pytest

from _load_util import RawConn, agent_listening, random_key
from conftest import (USERSPACE_ENV, WGKEEPER_BIN, free_port, genkey, in_netns, unique_name,
                      wait_for, write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def raw_dump(ns, ifname):
    return ns.run(["wg", "show", ifname, "dump"]).stdout


def configure_device(ns, ifname, tmp_path):
    """Gives the device a key, a port and a peer, so that any write to it shows in its dump."""
    priv, _ = genkey()
    key_file = tmp_path / f"{ifname}.key"
    key_file.write_text(priv + "\n")
    _, peer = genkey()
    ns.run(["wg", "set", ifname, "private-key", str(key_file), "listen-port", str(free_port()),
            "peer", peer, "allowed-ips", "10.61.0.2/32"])
    return raw_dump(ns, ifname)


def fresh_config(tmp_path, name="config.json", peers=None):
    priv, _ = genkey()
    return write_config(tmp_path / name, private_key=priv, listen_port=free_port(),
                        ip_address="10.62.0.1/24",
                        peers=peers if peers is not None else [(genkey()[1], ["10.62.0.2/32"])])


def request(method, target, body=b"", headers=()):
    lines = [f"{method} {target} HTTP/1.1", "Host: agent", "Connection: close",
             *(f"{k}: {v}" for k, v in headers)]
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def call(port, ns, method, target, body=b"", headers=()):
    conn = RawConn(port, ns.name)
    try:
        return conn.exchange(request(method, target, body, headers))
    finally:
        conn.close()


def serve_agent(start_agent, ns, ifname, tmp_path, env=None, peers=()):
    port = free_port()
    config = write_config(tmp_path / f"config-{port}.json", peers=peers)
    agent = start_agent(ns, ["--config", config, "--interface", ifname,
                             "--listen", f"127.0.0.1:{port}"], env=env)
    agent.wait_log("Starting server on")
    agent_listening(agent, ns.name, port)
    return agent, port


class CannedServer:
    """Answers every request on 127.0.0.1:PORT inside a namespace with the same raw bytes."""

    def __init__(self, ns, reply):
        self.reply = reply
        self.port = free_port()

        def listen():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", self.port))
            s.listen(16)
            return s

        self.listener = in_netns(ns.name, listen)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                buf = b""
                try:
                    while b"\r\n\r\n" not in buf:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        buf += chunk
                    head, _, body = buf.partition(b"\r\n\r\n")
                    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    while length and len(body) < int(length.group(1)):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        body += chunk
                    conn.sendall(self.reply)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


@pytest.fixture
def canned(netns):
    made = []

    def make(reply):
        made.append(CannedServer(netns, reply))
        return made[-1]

    yield make
    for server in made:
        server.close()


# 1. A socket of another namespace is no device of ours.

def slow_socket_program(tmp_path):
    """Stands in for an implementation that makes its link, then takes a moment to open its
    socket: meanwhile the other namespace's socket is the only one of that name."""
    program = tmp_path / "slow-wireguard"
    program.write_text('#!/bin/sh\nip tuntap add dev "$1" mode tun || exit 4\nsleep 1\nexit 3\n')
    program.chmod(0o755)
    return program


@pytest.mark.parametrize("case", ["no link", "link not WireGuard", "userspace fallback",
                                  "fallback slow to open its socket"])
def test_device_of_another_namespace_is_left_alone(netns_factory, start_agent, tmp_path, case):
    theirs = netns_factory()
    ifname = theirs.start_wireguard_go()
    before = configure_device(theirs, ifname, tmp_path)
    ours = netns_factory()
    env = None
    if case == "link not WireGuard":
        ours.run(["ip", "tuntap", "add", "dev", ifname, "mode", "tun"])
    elif case == "userspace fallback":
        env = USERSPACE_ENV
    elif case == "fallback slow to open its socket":
        program = slow_socket_program(tmp_path)
        env = dict(USERSPACE_ENV, WGKEEPER_USERSPACE_IMPLEMENTATION=str(program))

    port = free_port()
    agent = start_agent(ours, ["--config", fresh_config(tmp_path), "--interface", ifname,
                               "--listen", f"127.0.0.1:{port}"], env=env)
    if case == "link not WireGuard":
        # It goes on, saying why, and every change fails without reaching their device.
        agent.wait_log("Starting server on")
        agent_listening(agent, ours.name, port)
        assert (f"Failed to ensure WireGuard peers: failed to get device: wireguard device "
                f"{ifname}: no such device") in agent.log_messages()
        body = json.dumps({"publicKey": random_key(), "allowedIps": ["10.61.0.9/32"]}).encode()
        reply = call(port, ours, "POST", "/peer", body)
        want = f"failed to add peer: wireguard device {ifname}: no such device\n"
        assert reply.body == want.encode()
    else:
        assert agent.wait_exit(20) == 1
        wants = {
            "no link": "Failed to create WireGuard interface: ",
            # The program we started met the other namespace's socket and gave up.
            "userspace fallback": ("Failed to create WireGuard interface: userspace WireGuard "
                                   "wireguard-go exited with status 1"),
            "fallback slow to open its socket": ("Failed to create WireGuard interface: "
                                                 "userspace WireGuard "
                                                 f"{tmp_path / 'slow-wireguard'} exited with "
                                                 "status 3"),
        }
        assert agent.log_messages()[-1].startswith(wants[case]), agent.stderr
    assert raw_dump(theirs, ifname) == before


# 2. One agent per interface and namespace.

def test_second_agent_on_an_interface_changes_nothing(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    _, kept = genkey()
    first, port = serve_agent(start_agent, ns, ifname, tmp_path, peers=[(kept, ["10.63.0.2/32"])])
    before = raw_dump(ns, ifname)

    # Its configuration would remove the first agent's peer and add another.
    second = start_agent(ns, ["--config", fresh_config(tmp_path, "second.json"),
                              "--interface", ifname, "--listen", f"127.0.0.1:{free_port()}"])
    assert second.wait_exit() == 1
    assert second.log_messages() == [
        f"Failed to lock interface {ifname}: another wgkeeper is managing it"]
    assert second.stdout == ""
    assert raw_dump(ns, ifname) == before
    assert first.proc.poll() is None
    assert call(port, ns, "GET", "/peer").status == 405  # the first still answers


def test_agents_on_same_named_interfaces_in_two_namespaces(netns_factory, start_agent, tmp_path):
    """The socket directory is shared, so the second namespace gets one of its own (a bind mount
    inside the agent's mount namespace) for its wireguard-go of the same name."""
    ifname = unique_name("wgl")
    first_ns = netns_factory()
    first_ns.start_wireguard_go(ifname)
    first, first_port = serve_agent(start_agent, first_ns, ifname, tmp_path)

    second_ns = netns_factory()
    socket_dir = tmp_path / "sockets"
    socket_dir.mkdir()
    script = ('mount --bind "$0" /var/run/wireguard || exit 9; '
              'WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$1" '
              '>/dev/null 2>&1 & '
              'i=0; while [ ! -S "/var/run/wireguard/$1.sock" ] && [ $i -lt 500 ]; do '
              'sleep 0.02; i=$((i+1)); done; shift; exec "$@"')

    class PrivateSocketDir:
        name = second_ns.name

        @staticmethod
        def popen(argv, **kw):
            return second_ns.popen(["sh", "-c", script, str(socket_dir), ifname, *argv], **kw)

    second, second_port = serve_agent(start_agent, PrivateSocketDir, ifname, tmp_path)
    for agent, ns, port in [(first, first_ns, first_port), (second, second_ns, second_port)]:
        key = random_key()
        body = json.dumps({"publicKey": key, "allowedIps": ["10.64.0.2/32"]}).encode()
        assert call(port, ns, "POST", "/peer", body).status == 201
        assert f"Peer {key} added successfully" in agent.log_messages()
        assert agent.proc.poll() is None


# 3. One event, one log line, no terminal control.

def key_with_line_feeds(ns, start_agent, tmp_path, canned):
    ifname = ns.start_wireguard_go()
    agent, port = serve_agent(start_agent, ns, ifname, tmp_path)
    key = random_key()
    broken = "\n".join(key[i:i + 4] for i in range(0, len(key), 4)) + "\r\n" * 1000
    body = json.dumps({"publicKey": broken, "allowedIps": []}).encode()
    assert call(port, ns, "POST", "/peer", body).status == 201
    agent.wait_log(" added successfully")
    return agent, f"Peer {key} added successfully"


def key_with_escape_bytes(ns, start_agent, tmp_path, canned):
    ifname = ns.start_wireguard_go()
    agent, port = serve_agent(start_agent, ns, ifname, tmp_path)
    key = "\x1b[2J\x1b]0;owned\x07" + random_key()
    body = json.dumps({"publicKey": key, "allowedIps": []}).encode()
    assert call(port, ns, "POST", "/peer", body).status >= 400
    target = "/peer?public_key=" + urllib.parse.quote(key, safe="")
    assert call(port, ns, "DELETE", target).status >= 400
    return agent, None


def report_status_reason(ns, start_agent, tmp_path, canned):
    ifname = ns.start_wireguard_go()
    receiver = canned(b"HTTP/1.1 500 \x1b[2J\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    port = free_port()
    agent = start_agent(ns, ["--config", write_config(tmp_path / "c.json"), "--interface", ifname,
                             "--listen", f"127.0.0.1:{port}",
                             "--reportBandwidthTo", f"http://127.0.0.1:{receiver.port}/r"])
    agent.wait_log("Failed to report peer bandwidth", timeout=25)
    return agent, "Failed to report peer bandwidth: API returned non-OK status: 500 \\x1b[2J"


def location_with_control_byte(ns, start_agent, tmp_path, canned):
    server = canned(b"HTTP/1.1 302 Found\r\nLocation: /next\x1b[2J\x01x\r\n"
                    b"Content-Length: 0\r\n\r\n")
    agent = start_agent(ns, ["--remoteConfig", f"http://127.0.0.1:{server.port}/c",
                             "--interface", unique_name("wgr")])
    assert agent.wait_exit() == 1
    assert agent.log_messages()[-1].startswith("Failed to load configuration: Get "), agent.stderr
    return agent, None


def userspace_program_output(ns, start_agent, tmp_path, canned):
    program = tmp_path / "noisy-wireguard"
    program.write_text('#!/bin/sh\nprintf "\\033[31mred\\tand\\rback\\n"\nexec wireguard-go "$@"\n')
    program.chmod(0o755)
    ifname = unique_name("wgn")
    ns.interfaces.append(ifname)
    agent = start_agent(ns, ["--config", fresh_config(tmp_path), "--interface", ifname,
                             "--listen", f"127.0.0.1:{free_port()}"],
                        env=dict(USERSPACE_ENV, WGKEEPER_USERSPACE_IMPLEMENTATION=str(program)))
    agent.wait_log("Starting server on", timeout=20)
    return agent, f"{program}: \\x1b[31mred\\tand\\rback"


@pytest.mark.parametrize("case", [key_with_line_feeds, key_with_escape_bytes,
                                  report_status_reason, location_with_control_byte,
                                  userspace_program_output], ids=lambda f: f.__name__)
def test_every_log_line_is_one_stamped_line_without_control_bytes(netns, start_agent, tmp_path,
                                                                  canned, case):
    agent, want = case(netns, start_agent, tmp_path, canned)
    agent.stop()
    raw = agent.stderr_path.read_bytes()
    assert raw.endswith(b"\n")
    for line in raw[:-1].split(b"\n"):
        assert STAMP.match(line), (line, raw)
        assert not [b for b in line if b < 0x20 or b == 0x7F], (line, raw)
    out = agent.stdout_path.read_bytes()
    assert not [b for b in out if (b < 0x20 and b != 0x0A) or b == 0x7F], out
    if want is not None:
        assert want in agent.log_messages(), agent.stderr


# 4. No credentials in any text.

def password_url(separator):
    def make(secret, refused):
        return f"http://user:{secret[0]}{separator}{secret[1]}@127.0.0.1:{refused}/c", {}
    return make


def proxy_with_bad_host(secret, refused):
    return "http://config.example/c", {"HTTP_PROXY": f"http://user:{secret[0]}{secret[1]}@[bad"}


def proxy_that_refuses(secret, refused):
    return "http://config.example/c", {
        "HTTP_PROXY": f"http://user:{secret[0]}{secret[1]}@127.0.0.1:{refused}"}


@pytest.mark.parametrize("case", [password_url("/"), password_url("?"), password_url("#"),
                                  password_url("@"), proxy_with_bad_host, proxy_that_refuses],
                         ids=["slash", "question-mark", "hash", "at", "proxy-bad-host",
                              "proxy-refuses"])
def test_no_password_in_any_output(netns, start_agent, case):
    secret = (os.urandom(6).hex(), os.urandom(6).hex())
    url, env = case(secret, free_port())
    env = {name: "" for name in ("http_proxy", "https_proxy", "no_proxy", "NO_PROXY",
                                 "HTTPS_PROXY", "HTTP_PROXY")} | env
    agent = start_agent(netns, ["--remoteConfig", url, "--interface", unique_name("wgc")],
                        env=env)
    assert agent.wait_exit() == 1
    last = agent.log_messages()[-1]
    assert last.startswith('Failed to load configuration: Get "http://'), agent.stderr
    output = agent.stdout + agent.stderr
    for piece in secret:
        assert piece not in output, output


# 5. Browsers cannot drive the API.

def test_request_with_origin_is_forbidden_before_anything_else(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    token = "t0ken-for-the-origin-test"
    agent, port = serve_agent(start_agent, ns, ifname, tmp_path,
                              env={"WGKEEPER_API_TOKEN": token})
    before = raw_dump(ns, ifname)
    key = random_key()
    add = json.dumps({"publicKey": key, "allowedIps": ["10.65.0.2/32"]}).encode()
    remove = "/peer?public_key=" + urllib.parse.quote(key, safe="")
    bearer = ("Authorization", f"Bearer {token}")
    for method, target, body, headers in [
        ("POST", "/peer", add, [("Origin", "https://evil.example"), bearer]),
        ("POST", "/peer", add, [("Content-Type", "text/plain"), ("Origin", "null")]),
        ("DELETE", remove, b"", [("Origin", "http://127.0.0.1:8080"), bearer]),
        ("POST", "/elsewhere/../peer", add, [("Origin", "")]),
    ]:
        reply = call(port, ns, method, target, body, headers)
        assert (reply.status, reply.body) == (403, b"Forbidden\n"), (method, headers)
        assert raw_dump(ns, ifname) == before
    assert call(port, ns, "POST", "/peer", add, [bearer]).status == 201
    assert key in ns.wg_dump(ifname)["peers"]
    assert call(port, ns, "DELETE", remove, b"", [bearer]).status == 200
    assert raw_dump(ns, ifname) == before
    assert not [m for m in agent.log_messages() if "Forbidden" in m]
