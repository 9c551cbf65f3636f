"""Continuous bandwidth reports (WGKEEPER_REPORT_MODE=continuous) end to end: the real agent on
wireguard-go devices in namespaces made here, real traffic through a tunnel, and a controller of
the test's own on the namespace's loopback that can refuse, fail and stall.

The agent reads its device once a period and posts what every peer carried since the last
delivered report, with the span in headers. One scenario of about 90 s (traffic at known rates,
a 40 s outage in the middle, then quiet) is recorded once; the tests below check it.
"""

import datetime
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from collections import Counter

import pytest

from conftest import (Agent, Netns, in_netns, make_tunnel, unique_name, wait_for,
                      write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

PERIOD = 10.0
HTTP_TIMEOUT = 3
SENT = "Bandwidth data sent successfully"
SPAN_HEADERS = ("Wgkeeper-Interface", "Wgkeeper-Span-Start", "Wgkeeper-Span-End", "Wgkeeper-Host")


def parse_time(text):
    """An RFC 3339 UTC time with milliseconds, as the agent writes it, to datetime."""
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", text), text
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z")


class Controller:
    """A report receiver on 127.0.0.1:port inside a namespace. `mode` says how it answers:
    "ok" (200), "refuse" (nothing listens), "503", or "stall" (reads the request and never
    answers). Every request that arrives is recorded."""

    def __init__(self, ns):
        self.ns = ns
        self.requests = []  # dicts: at (monotonic), wall, headers, body, status (None: stalled)
        self.lock = threading.Lock()
        self.mode = "ok"
        self.unstall = threading.Event()
        self.server = None
        controller = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                mode = controller.mode
                status = {"ok": 200, "503": 503}.get(mode)
                with controller.lock:
                    controller.requests.append({
                        "at": time.monotonic(), "wall": time.time(), "body": body,
                        "headers": {k: self.headers.get(k) for k in SPAN_HEADERS},
                        "content_type": self.headers.get("Content-Type"), "status": status})
                if status is None:
                    controller.unstall.wait(30)
                    self.close_connection = True
                    return
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.handler = Handler
        self.port = None
        self._listen()

    def _listen(self):
        def make():
            server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port or 0), self.handler)
            server.daemon_threads = True
            return server
        self.server = in_netns(self.ns, make)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _stop_listening(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def set_mode(self, mode):
        # A stalled request stays stalled: the agent gives up on it by its own timeout.
        if mode == "refuse":
            self._stop_listening()
        elif self.server is None:
            self._listen()
        self.mode = mode

    def url(self):
        return f"http://127.0.0.1:{self.port}/report"

    def close(self):
        self.unstall.set()
        self._stop_listening()

    def delivered(self):
        with self.lock:
            return [r for r in self.requests if r["status"] == 200]


def transfer(ns, ifname):
    """{peer key: (rx, tx)} from `wg show IF transfer`."""
    out = ns.run(["wg", "show", ifname, "transfer"]).stdout
    return {key: (int(rx), int(tx)) for key, rx, tx in (l.split("\t") for l in out.splitlines())}


def figures(request, key):
    """(bytesIn, bytesOut) of `key` in a report, back in whole bytes; the conversion is exact."""
    entries = json.loads(request["body"])
    found = [e for e in entries if e["publicKey"] == key]
    assert len(found) == 1, entries
    rx, tx = found[0]["bytesIn"] * 2**20, found[0]["bytesOut"] * 2**20
    assert rx == int(rx) and tx == int(tx), found
    return int(rx), int(tx)


def span(request):
    h = request["headers"]
    return parse_time(h["Wgkeeper-Span-Start"]), parse_time(h["Wgkeeper-Span-End"])


def scrape(ns, port):
    def get():
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode()
    text = in_netns(ns, get)
    values = {}
    for line in text.split("\r\n\r\n", 1)[1].splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


class Traffic:
    """From a to b through the tunnel: a UDP stream of `rate` datagrams of `size` bytes a second
    into a sink in b, and a ping of 10 echo requests a second."""

    def __init__(self, tunnel, rate=100, size=1000):
        self.rate, self.size = rate, size
        self.stop_event = threading.Event()
        self.sink = in_netns(tunnel["b"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.sink.bind((tunnel["addr_b"], 9000))
        self.sink.settimeout(0.2)
        self.received = 0
        self.sender = in_netns(tunnel["a"],
                               lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.threads = [threading.Thread(target=self._drain, daemon=True),
                        threading.Thread(target=self._send, args=(tunnel["addr_b"],), daemon=True)]
        self.ping = tunnel["a"].popen(["ping", "-q", "-i", "0.1", "-s", "200", "-w", "200",
                                       tunnel["addr_b"]],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for t in self.threads:
            t.start()

    def _drain(self):
        while not self.stop_event.is_set():
            try:
                self.received += len(self.sink.recv(65535))
            except socket.timeout:
                pass

    def _send(self, addr):
        payload = b"u" * self.size
        start = time.monotonic()
        n = 0
        while not self.stop_event.is_set():
            due = start + n / self.rate
            if (delay := due - time.monotonic()) > 0:
                time.sleep(delay)
            self.sender.sendto(payload, (addr, 9000))
            n += 1

    def stop(self):
        self.ping.terminate()
        self.ping.wait(5)
        self.stop_event.set()
        for t in self.threads:
            t.join(5)
        self.sender.close()
        self.sink.close()


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    """Runs the scenario once: the agent starts on a quiet tunnel; traffic flows from then on;
    the controller answers for ~18 s, then refuses connections, answers 503 and stalls past the
    agent's timeout, ~13 s each; then it answers again; traffic stops; once the device is quiet,
    one more report covers a span after the last byte."""
    tmp = tmp_path_factory.mktemp("continuous")
    made = []

    def factory(prefix):
        made.append(Netns(unique_name(prefix)))
        return made[-1]

    controller = traffic = agent = None
    try:
        tunnel = make_tunnel(factory, tmp, "rc", "10.205.0", "10.206.0")
        tunnel["addr_b"] = "10.206.0.2"
        a, if_a, pub_b = tunnel["a"], tunnel["if_a"], tunnel["pub_b"]
        controller = Controller(a)
        metrics_port = 9586
        config = write_config(tmp / "config.json", peers=[(pub_b, ["10.206.0.2/32"])])
        before = transfer(a, if_a)[pub_b]
        launched = time.time()
        agent = Agent(a, ["--config", config, "--interface", if_a, "--listen", "127.0.0.1:18080",
                          "--reportBandwidthTo", controller.url()],
                      env={"WGKEEPER_REPORT_MODE": "continuous",
                           "WGKEEPER_HTTP_TIMEOUT": str(HTTP_TIMEOUT),
                           "WGKEEPER_METRICS_LISTEN": f"127.0.0.1:{metrics_port}"},
                      tmp_path=tmp)

        # The gauge is set once the baseline is read: traffic from then on is the agent's.
        def baseline_taken():
            assert agent.proc.poll() is None, agent.stderr
            try:
                return "wgkeeper_report_carried_bytes" in scrape(a, metrics_port)
            except OSError:
                return False
        wait_for(baseline_taken, timeout=10, what="the report task's baseline")
        assert transfer(a, if_a)[pub_b] == before, "traffic before the baseline"

        t0 = time.monotonic()
        traffic = Traffic(tunnel)
        phases = {}

        def phase(mode, until):
            controller.set_mode(mode)
            phases[mode] = (time.monotonic(), None)
            carried = []
            while time.monotonic() < t0 + until:
                time.sleep(0.5)
                if mode == "503":
                    carried.append(scrape(a, metrics_port)["wgkeeper_report_carried_bytes"])
            phases[mode] = (phases[mode][0], time.monotonic())
            return carried

        phase("ok", 18)
        phase("refuse", 31)
        carried_during_outage = phase("503", 44)
        phase("stall", 57)
        controller.set_mode("ok")
        outage_over = time.monotonic()
        # One delivered report after the outage, traffic still flowing; then the traffic stops.
        wait_for(lambda: any(r["at"] > outage_over for r in controller.delivered()),
                 timeout=PERIOD + 5, what="the first report after the outage")
        time.sleep(2)
        traffic.stop()
        # A keepalive follows the last received packet by 10 s; after it the device is quiet.
        time.sleep(12)
        quiet = transfer(a, if_a)[pub_b]
        quiet_wall = time.time()
        # A report whose dump came after that reading: the device held `quiet` at its dump if it
        # still holds it after the report.
        wait_for(lambda: any(span(r)[1].timestamp() >= quiet_wall for r in controller.delivered()),
                 timeout=PERIOD + 5, what="a report after the device went quiet")
        delivered = controller.delivered()
        requests = list(controller.requests)
        after = transfer(a, if_a)[pub_b]
        assert after == quiet, "the device was not quiet"
        final_metrics = scrape(a, metrics_port)
        yield {
            "tunnel": tunnel, "agent": agent, "controller": controller, "before": before,
            "after": after, "launched": launched, "t0": t0, "phases": phases,
            "outage_over": outage_over, "carried_during_outage": carried_during_outage,
            "final_metrics": final_metrics, "traffic": traffic,
            "delivered": delivered, "requests": requests,
        }
    finally:
        if traffic is not None and not traffic.stop_event.is_set():
            traffic.stop()
        if agent is not None:
            agent.stop()
        if controller is not None:
            controller.close()
        for ns in reversed(made):
            ns.close()


def test_delivered_reports_add_up_to_the_device_counters_to_the_byte(scenario):
    key = scenario["tunnel"]["pub_b"]
    delivered = scenario["delivered"]
    total_rx = sum(figures(r, key)[0] for r in delivered)
    total_tx = sum(figures(r, key)[1] for r in delivered)
    before, after = scenario["before"], scenario["after"]
    # The UDP stream alone is about 100 kB/s out for about 60 s.
    assert after[1] - before[1] > 5_000_000, (before, after)
    assert (total_rx, total_tx) == (after[0] - before[0], after[1] - before[1])
    # The agent said so for every one of them, and for nothing else.
    assert scenario["agent"].stdout.splitlines() == [SENT] * len(delivered)


def test_spans_tile_the_time(scenario):
    delivered = scenario["delivered"]
    assert len(delivered) >= 4
    ifname = scenario["tunnel"]["if_a"]
    for r in scenario["requests"]:
        assert r["headers"]["Wgkeeper-Interface"] == ifname
        assert r["headers"]["Wgkeeper-Host"] == socket.gethostname()
        assert r["content_type"] == "application/json"
    spans = [span(r) for r in delivered]
    first_start = spans[0][0].timestamp()
    assert scenario["launched"] - 0.5 <= first_start <= scenario["launched"] + 10
    for (start, end), r in zip(spans, delivered):
        assert start < end
        assert end.timestamp() <= r["wall"] + 0.5  # ends when the device was read
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start == end, spans


def test_one_attempt_per_period_at_a_steady_phase(scenario):
    requests = scenario["requests"]
    arrivals = [r["at"] for r in requests]
    for earlier, later in zip(arrivals, arrivals[1:]):
        periods = (later - earlier) / PERIOD
        assert round(periods) >= 1 and abs(periods - round(periods)) < 0.05, arrivals
    messages = [m for m in scenario["agent"].log_messages() if m.startswith("Failed")]
    url = scenario["controller"].url()
    refused = [m for m in messages
               if m.startswith(f'Failed to report peer bandwidth: failed to send bandwidth data: '
                               f'Post "{url}": ') and "timed out" not in m]
    unavailable = [m for m in messages
                   if m == "Failed to report peer bandwidth: API returned non-OK status: "
                           "503 Service Unavailable"]
    stalled = [m for m in messages
               if m == f'Failed to report peer bandwidth: failed to send bandwidth data: '
                       f'Post "{url}": timed out after {HTTP_TIMEOUT} s']
    # Each phase lasts 13 s: one or two attempts each, and nothing else failed.
    assert 1 <= len(refused) <= 2 and 1 <= len(unavailable) <= 2 and 1 <= len(stalled) <= 2, \
        messages
    assert len(messages) == len(refused) + len(unavailable) + len(stalled), messages


def test_the_first_report_after_the_outage_carries_its_bytes(scenario):
    key = scenario["tunnel"]["pub_b"]
    delivered = scenario["delivered"]
    refused_at = scenario["phases"]["refuse"][0]
    before = [r for r in delivered if r["at"] < refused_at]
    after = [r for r in delivered if r["at"] > scenario["outage_over"]]
    assert before and after
    last_before, first_after = before[-1], after[0]
    assert delivered.index(first_after) == delivered.index(last_before) + 1
    start, end = span(first_after)
    assert start == span(last_before)[1]
    seconds = (end - start).total_seconds()
    assert seconds >= 40  # the outage, some 39 s, in whole periods
    # The stream alone sends 100 kB a second; without the carried bytes this report would hold
    # at most one period of it.
    traffic = scenario["traffic"]
    assert figures(first_after, key)[1] >= 0.8 * traffic.rate * traffic.size * seconds
    # Meanwhile the gauge showed the bytes waiting, growing with each failed attempt.
    carried = scenario["carried_during_outage"]
    assert carried[0] > 0 and carried[-1] > carried[0], carried
    metrics = scenario["final_metrics"]
    assert metrics["wgkeeper_report_carried_bytes"] == 0
    assert abs(metrics["wgkeeper_last_report_success_timestamp_seconds"] -
               delivered[-1]["wall"]) < PERIOD + 1


def test_twenty_agents_started_together_spread_over_the_period(netns_factory, start_agent,
                                                              tmp_path):
    ns = netns_factory("rcs")
    controller = Controller(ns)
    try:
        ifnames = [ns.start_wireguard_go() for _ in range(20)]
        config = write_config(tmp_path / "config.json")
        launched = time.monotonic()
        agents = [start_agent(ns, ["--config", config, "--interface", ifname,
                                   "--listen", f"127.0.0.1:{20000 + i}",
                                   "--reportBandwidthTo", controller.url()],
                              env={"WGKEEPER_REPORT_MODE": "continuous"})
                  for i, ifname in enumerate(ifnames)]
        started = time.monotonic()

        def arrivals():
            by_interface = {}
            for r in controller.delivered():
                by_interface.setdefault(r["headers"]["Wgkeeper-Interface"], []).append(r["at"])
            return by_interface

        def two_each():
            for agent in agents:
                assert agent.proc.poll() is None, agent.stderr
            got = arrivals()
            return len(got) == 20 and all(len(v) >= 2 for v in got.values())
        wait_for(two_each, timeout=2 * PERIOD + 5, interval=0.2, what="two reports from each agent")
    finally:
        controller.close()
    got = arrivals()
    assert sorted(got) == sorted(ifnames)
    first = sorted(v[0] - launched for v in got.values())
    assert started - launched < 2, "the agents did not start together"
    assert first[-1] < PERIOD + 2, first
    # Then a steady period.
    for v in got.values():
        assert abs(v[1] - v[0] - PERIOD) < 0.5, v
    # Twenty uniform phases put two a second on average; a uniform draw puts more than 8 in one
    # second, or leaves more than 4 of the 10 seconds empty, fewer than once in 1000 runs, while
    # agents that report together, or draw from a few seconds only, always do.
    per_second = Counter(int(t) for t in first)
    assert max(per_second.values()) <= 8, first
    assert len(per_second) >= 6, first


def test_another_report_mode_is_refused_at_start(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    config = write_config(tmp_path / "config.json")
    for value in ("sampled", "Continuous", "1"):
        agent = start_agent(ns, ["--interface", ifname, "--config", config,
                                 "--reportBandwidthTo", "http://127.0.0.1:9/"],
                            env={"WGKEEPER_REPORT_MODE": value})
        assert agent.wait_exit() == 1, value
        assert agent.log_messages() == [
            f'Invalid report setting: WGKEEPER_REPORT_MODE must be continuous, not "{value}"']
        assert agent.stdout == ""
