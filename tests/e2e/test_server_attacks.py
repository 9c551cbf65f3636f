"""The control API under attack, as an outsider would try it with the API token set: requests
that are oversized, endless, ambiguously framed, slow or merely many. After each attack the agent
must still serve, and the device must hold exactly the changes it acknowledged."""

import os
import resource
import selectors
import shutil
import signal
import socket
import threading
import time

import pytest

from _load_util import ADDED, RawConn, add_request, random_key, remove_request, vm_rss_kib
from _load_util import start_serving_agent
from conftest import in_netns, wait_for

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

TOKEN = "attack-test-token"
AUTH = f"Authorization: Bearer {TOKEN}\r\n"
MiB = 1024 * 1024
# Memory bounds do not hold under a sanitizer's allocator.
MEASURE_MEMORY = not os.environ.get("WGKEEPER_SANITIZER")


class Target:
    def __init__(self, ns, ifname, agent, port):
        self.ns, self.ifname, self.agent, self.port = ns, ifname, agent, port
        self.acknowledged = set()  # keys the agent answered 201 for and has not removed since

    def conn(self, timeout=10.0):
        return RawConn(self.port, self.ns.name, timeout=timeout)

    def add(self, key):
        c = self.conn()
        try:
            assert c.exchange(add_request(key, extra_headers=AUTH)).body == ADDED
        finally:
            c.close()
        self.acknowledged.add(key)

    def rss(self):
        return vm_rss_kib(self.agent.proc.pid)

    def check_serving(self):
        """The agent still answers, and the device holds what was acknowledged, nothing else."""
        assert self.agent.proc.poll() is None, f"agent exited; log:\n{self.agent.stderr}"
        c = self.conn()
        try:
            assert c.exchange(b"GET /peer HTTP/1.1\r\nHost: a\r\n" + AUTH.encode() +
                              b"\r\n").status == 405
        finally:
            c.close()
        assert set(self.ns.wg_dump(self.ifname)["peers"]) == self.acknowledged


@pytest.fixture
def target(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    agent, port = start_serving_agent(start_agent, ns, ifname, tmp_path,
                                      env={"WGKEEPER_API_TOKEN": TOKEN})
    t = Target(ns, ifname, agent, port)
    t.add(random_key())
    return t


def post_head(extra):
    return (b"POST /peer HTTP/1.1\r\nHost: a\r\n" + AUTH.encode() + extra + b"\r\n")


def chunked(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def stream_until_answered(c, start, piece, limit=256 * MiB, watch=None):
    """Sends `start`, then `piece` again and again until the agent answers or closes, or
    `limit` bytes went out; returns the bytes sent."""
    c.send(start)
    sent = len(start)
    c.sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(c.sock, selectors.EVENT_READ)
    try:
        while sent < limit:
            if sel.select(timeout=0):
                break
            try:
                sent += c.sock.send(piece)
            except BlockingIOError:
                sel.select(timeout=0.01)
            except (BrokenPipeError, ConnectionResetError):
                break
            if watch:
                watch()
    finally:
        sel.close()
        c.sock.setblocking(True)
    return sent


# Each request is refused before anything is applied: the add (or remove) it carries never runs.
ENDLESS = {
    "chunk extension": (post_head(b"Transfer-Encoding: chunked\r\n") + b"5;ext=", b"a" * 65536),
    "chunk-size line": (post_head(b"Transfer-Encoding: chunked\r\n") + b"1", b"0" * 65536),
    "trailer": (post_head(b"Transfer-Encoding: chunked\r\n") + b"0\r\n", b"X-Trailer: a\r\n" * 4096),
    "header": (b"POST /peer HTTP/1.1\r\nHost: a\r\n", b"X-Header: a\r\n" * 4096),
}


@pytest.mark.parametrize("case", sorted(ENDLESS))
def test_endless_framing_is_cut_off_with_bounded_memory(target, case):
    start, piece = ENDLESS[case]
    idle = target.rss()
    peak = [idle]

    def watch():
        peak[0] = max(peak[0], target.rss())

    c = target.conn()
    sent = stream_until_answered(c, start, piece, watch=watch)
    reply = c.read_reply()
    assert reply.status == 431, (case, reply)
    assert reply.headers.get("connection") == "close"
    assert sent < 64 * MiB, f"{sent} bytes went in before the agent answered"
    c.close()
    if MEASURE_MEMORY:
        assert peak[0] - idle < 32 * 1024, f"{case}: VmRSS {idle} -> {peak[0]} KiB"
    target.check_serving()


def test_oversized_trailer_field_does_not_end_the_agent(target):
    key = random_key()
    body = add_request(key).split(b"\r\n\r\n", 1)[1]
    c = target.conn()
    c.send(post_head(b"Transfer-Encoding: chunked\r\n") + chunked(body) + b"0\r\nX-Big: " +
           b"a" * 65534 + b"\r\n\r\n")
    reply = c.read_reply()
    assert reply.status == 431
    assert c.closed_by_peer()
    c.close()
    target.check_serving()


# A refused framing must never let the rest of the bytes be read as another request: the "body"
# here is a DELETE of an acknowledged peer.
FRAMINGS = {
    "identity": b"Transfer-Encoding: identity\r\n",
    "xchunked": b"Transfer-Encoding: xchunked\r\n",
    "chunked, identity": b"Transfer-Encoding: chunked, identity\r\n",
    "chunked twice": b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
    "with Content-Length": b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
    "in HTTP/1.0": b"Transfer-Encoding: chunked\r\n",
}


@pytest.mark.parametrize("case", sorted(FRAMINGS))
def test_ambiguous_framing_is_refused_and_nothing_after_it_runs(target, case):
    victim = next(iter(target.acknowledged))
    smuggled = remove_request(victim, extra_headers=AUTH)
    head = post_head(FRAMINGS[case])
    if case == "in HTTP/1.0":
        head = head.replace(b"HTTP/1.1", b"HTTP/1.0", 1)
    c = target.conn()
    c.send(head + chunked(smuggled) + b"0\r\n\r\n" + smuggled)
    reply = c.read_reply()
    assert reply.status == 400, (case, reply)
    # HTTP/1.0 closes by default, so only 1.1 says so.
    assert reply.headers.get("connection") == (None if case == "in HTTP/1.0" else "close")
    assert c.closed_by_peer()
    assert c.buf == b"", "a second reply came"
    c.close()
    target.check_serving()


def test_thousand_slow_large_bodies_hold_bounded_memory(target):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    idle = target.rss()
    key = random_key()
    body = add_request(key).split(b"\r\n\r\n", 1)[1]
    body += b" " * (MiB - len(body))
    conns = []
    try:
        for _ in range(1000):
            c = target.conn(timeout=20.0)
            c.send(post_head(b"Content-Length: %d\r\n" % MiB))
            conns.append(c)
        time.sleep(0.5)
        busy = holding = 0
        peak = idle
        for c in conns:
            c.sock.setblocking(False)
            try:
                answered = c.sock.recv(65536)
            except BlockingIOError:
                answered = None
            c.sock.setblocking(True)
            if answered is not None:
                c.buf = answered
                reply = c.read_reply()
                assert (reply.status, reply.body) == (503, b"Server busy\n")
                busy += 1
                continue
            # All but the last byte: held, never complete.
            c.send(body[:-1])
            holding += 1
            if holding % 8 == 0:
                peak = max(peak, target.rss())
        peak = max(peak, target.rss())
        print(f"slow bodies: {holding} held, {busy} got 503; VmRSS idle {idle} KiB, "
              f"peak {peak} KiB")
        assert busy > 0 and holding >= 32, (busy, holding)
        if MEASURE_MEMORY:
            assert peak - idle < (64 + 48) * 1024, f"VmRSS {idle} -> {peak} KiB"
    finally:
        for c in conns:
            c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    target.check_serving()
    if MEASURE_MEMORY:
        started = time.monotonic()
        wait_for(lambda: target.rss() < idle + 10 * 1024, timeout=10.0,
                 what=f"VmRSS back near {idle} KiB (now {target.rss()} KiB)")
        print(f"slow bodies: VmRSS {target.rss()} KiB after "
              f"{time.monotonic() - started:.1f} s")


def test_controller_gets_in_beside_a_flood_of_idle_connections(target):
    """12,000 idle connections from 127.0.0.2, reopened as fast as they are closed, while the
    controller's requests from 127.0.0.1 are each answered within 100 ms, for a minute."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 12_500:
        pytest.skip(f"open file limit {hard} is below the flood's needs")
    stop = threading.Event()
    opened = [0]

    def connect():
        s = in_netns(target.ns.name, lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", target.port))
        s.setblocking(False)
        opened[0] += 1
        return s

    sel = selectors.EpollSelector()
    for _ in range(12_000):
        sel.register(connect(), selectors.EVENT_READ)

    def flood():
        # Every connection the agent closes comes back at once, up to a bounded rate.
        while not stop.is_set():
            for key, _ in sel.select(timeout=0.05):
                sel.unregister(key.fileobj)
                key.fileobj.close()
                if not stop.is_set():
                    sel.register(connect(), selectors.EVENT_READ)
            time.sleep(0.002)

    flooder = threading.Thread(target=flood)
    flooder.start()
    slowest = 0.0
    requests = 0
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            started = time.monotonic()
            c = target.conn(timeout=5.0)
            reply = c.exchange(b"GET /peer HTTP/1.1\r\nHost: a\r\n" + AUTH.encode() + b"\r\n")
            took = time.monotonic() - started
            c.close()
            assert reply.status == 405
            slowest = max(slowest, took)
            requests += 1
            assert took < 0.1, f"request {requests} took {took * 1000:.0f} ms"
            time.sleep(0.05)
    finally:
        stop.set()
        flooder.join()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    print(f"flood: {opened[0]} connections opened, {requests} requests, slowest "
          f"{slowest * 1000:.1f} ms")
    assert opened[0] > 12_000, "the agent never made room"
    target.check_serving()


def test_stalled_device_stalls_only_device_calls(target):
    """wireguard-go stopped: requests that need no device call are answered at once, the changes
    waiting for it fail at the deadline, and afterwards device and log agree with the replies."""
    device_pid = next(p.pid for p in target.ns.procs if "wireguard-go" in p.args)
    keys = [random_key() for _ in range(64)]
    waiting = []
    os.kill(device_pid, signal.SIGSTOP)
    try:
        sent_at = time.monotonic()
        for key in keys:
            c = target.conn(timeout=20.0)
            c.send(add_request(key, extra_headers=AUTH))
            waiting.append(c)
        for raw, status in ((b"GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", 404),
                            (b"GET /peer HTTP/1.1\r\nHost: a\r\n" + AUTH.encode() + b"\r\n", 405),
                            (b"POST /peer HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 401),
                            (b"GET /a/../peer HTTP/1.1\r\nHost: a\r\n\r\n", 301)) * 5:
            started = time.monotonic()
            c = target.conn(timeout=5.0)
            reply = c.exchange(raw)
            took = time.monotonic() - started
            c.close()
            assert reply.status == status
            assert took < 0.1, f"{status} took {took * 1000:.0f} ms beside a stalled device"
        for c in waiting:
            reply = c.read_reply()
            assert reply.status == 500, reply
            assert reply.body.startswith(b"failed to add peer: wireguard: ")
            assert reply.body.endswith(b"timed out\n"), reply.body
        took = time.monotonic() - sent_at
        assert 9.0 < took < 14.0, f"the timeouts came after {took:.1f} s"
    finally:
        os.kill(device_pid, signal.SIGCONT)
        for c in waiting:
            c.close()
    # The device may still apply what was sent to it before the deadline (it cannot be taken
    # back), but nothing the agent acknowledged or logged is missing from it, and the agent
    # logged none of the failed changes.
    key = random_key()
    target.add(key)
    logged = {line.split()[1] for line in target.agent.log_messages()
              if line.startswith("Peer ") and line.endswith(" added successfully")}
    assert logged == target.acknowledged
    on_device = set(target.ns.wg_dump(target.ifname)["peers"])
    assert target.acknowledged <= on_device <= target.acknowledged | set(keys)
