"""One bandwidth report end to end: wireguard-go devices in namespaces made here, real traffic
through the tunnel, and a report receiver of the test's own on the namespace's loopback.

The report tool measures the device named on its command line once and posts the figures.
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import TOOLS, in_netns, make_tunnel

REPORT_ONCE = TOOLS / "report_once"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not REPORT_ONCE.exists(), reason=f"{REPORT_ONCE} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]




class Receiver:
    """An HTTP server on 127.0.0.1 inside a namespace. `routes` maps a path to (status, extra
    headers); every request is recorded as (method, path, headers, body)."""

    def __init__(self, ns, routes):
        self.requests = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                receiver.requests.append((self.command, self.path, dict(self.headers), body))
                status, headers = routes.get(self.path, (404, {}))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                if status != 204:
                    self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = handle_one

            def log_message(self, *args):
                pass

        self.server = in_netns(ns, lambda: http.server.HTTPServer(("127.0.0.1", 0), Handler))
        self.port = self.server.server_address[1]
        # shutdown() waits for the loop's next poll, half a second by default.
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receivers():
    made = []

    def make(ns, routes):
        made.append(Receiver(ns, routes))
        return made[-1]

    yield make
    for receiver in made:
        receiver.close()


def report_once(ns, ifname, url):
    return ns.run([str(REPORT_ONCE), ifname, url], check=False)


def log_messages(stderr):
    """Log lines without their "YYYY/MM/DD HH:MM:SS " stamp."""
    return [line[20:] for line in stderr.splitlines()]


@pytest.fixture
def tunnel(netns_factory, tmp_path):
    """Two namespaces with a tunnel between them; tunnel addresses 10.202.0.1 (a) and 10.202.0.2 (b)."""
    return make_tunnel(netns_factory, tmp_path, "bw", "10.201.0", "10.202.0")


@pytest.fixture
def udp_echo(tunnel):
    """An echo server in b on 10.202.0.2:9000 and a client socket in a."""
    server = in_netns(tunnel["b"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    server.bind(("10.202.0.2", 9000))
    server.settimeout(0.2)
    stop = threading.Event()

    def echo():
        while not stop.is_set():
            try:
                data, peer = server.recvfrom(65535)
            except socket.timeout:
                continue
            server.sendto(data, peer)

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    client = in_netns(tunnel["a"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    client.settimeout(2)
    yield client
    stop.set()
    thread.join(5)
    client.close()
    server.close()


def exchange(client, count, size):
    """count round trips of `size`-byte datagrams through the tunnel; returns how many came back."""
    payload = b"x" * size
    back = 0
    for _ in range(count):
        client.sendto(payload, ("10.202.0.2", 9000))
        try:
            data, _ = client.recvfrom(65535)
        except socket.timeout:
            continue
        back += data == payload
    return back


def test_report_measures_traffic_during_the_span(tunnel, udp_echo, receivers):
    # The first round trip waits for the handshake; the rest, before the report starts, must not
    # be counted in it.
    deadline = time.monotonic() + 10
    while exchange(udp_echo, 1, 10) != 1:
        assert time.monotonic() < deadline, "no round trip through the tunnel"
    assert exchange(udp_echo, 300, 1000) == 300

    receiver = receivers(tunnel["a"], {"/report": (200, {})})
    proc = tunnel["a"].popen([str(REPORT_ONCE), tunnel["if_a"], receiver.url("/report")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1)  # well after the first snapshot, well before the second at 5 s
    count, size = 200, 1000
    assert exchange(udp_echo, count, size) == count
    stdout, stderr = proc.communicate(timeout=30)

    assert (proc.returncode, stdout, stderr) == (0, "Bandwidth data sent successfully\n", "")
    assert len(receiver.requests) == 1
    method, path, headers, body = receiver.requests[0]
    assert (method, path, headers["Content-Type"]) == ("POST", "/report", "application/json")
    assert int(headers["Content-Length"]) == len(body)
    assert b" " not in body and not body.endswith(b"\n")
    entries = json.loads(body)
    assert [list(e) for e in entries] == [["publicKey", "bytesIn", "bytesOut"]]
    assert entries[0]["publicKey"] == tunnel["pub_b"]
    # Each datagram crosses as one message: 28 bytes of IP and UDP header, padding to 16 and 32
    # bytes of WireGuard header and tag at most.
    low, high = count * (size + 28) / 2**20, (count * (size + 28 + 16 + 32) + 4096) / 2**20
    for field in ("bytesIn", "bytesOut"):
        assert low <= entries[0][field] <= high, (field, entries[0][field], low, high)


def test_report_delivery_outcomes(netns, receivers):
    """A device without peers reports "[]" at once, so each case costs no measurement span."""
    ifname = netns.start_wireguard_go()
    receiver = receivers(netns, {
        "/created": (201, {}),
        "/empty": (204, {}),
        "/moved": (302, {"Location": "/landing"}),
        "/landing": (200, {}),
    })
    with socket.socket() as s:  # a port on the namespace's loopback that nobody listens on
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    unreachable = f"http://127.0.0.1:{closed_port}/report"
    cases = [
        # (name, url, want exit, want stdout, want log messages, want requests as (method, path, body))
        ("201 is not delivered", receiver.url("/created"), 1, "",
         ["Failed to report peer bandwidth: API returned non-OK status: 201 Created"],
         [("POST", "/created", b"[]")]),
        ("204 is not delivered", receiver.url("/empty"), 1, "",
         ["Failed to report peer bandwidth: API returned non-OK status: 204 No Content"],
         [("POST", "/empty", b"[]")]),
        ("302 is followed by a GET without body", receiver.url("/moved"), 0,
         "Bandwidth data sent successfully\n", [],
         [("POST", "/moved", b"[]"), ("GET", "/landing", b"")]),
        ("unreachable", unreachable, 1, "", None, []),
    ]
    for name, url, want_exit, want_stdout, want_log, want_requests in cases:
        receiver.requests.clear()
        result = report_once(netns, ifname, url)
        got = [(m, p, body) for m, p, _, body in receiver.requests]
        assert (result.returncode, result.stdout, got) == (want_exit, want_stdout, want_requests), name
        messages = log_messages(result.stderr)
        if want_log is None:
            prefix = f'Failed to report peer bandwidth: failed to send bandwidth data: Post "{unreachable}": '
            assert len(messages) == 1 and messages[0].startswith(prefix), (name, messages)
        else:
            assert messages == want_log, name
        for method, _, headers, _ in receiver.requests:
            if method == "GET":
                assert int(headers.get("Content-Length") or 0) == 0, name
