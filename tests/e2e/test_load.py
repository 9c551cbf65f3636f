"""The whole agent under load: 64 keep-alive connections send a long mix of peer additions and
removals to a real wireguard-go device while the report task runs, and afterwards the device holds
exactly what the acknowledged requests imply.

Every key belongs to one connection, whose requests go one after another, so the order in which
each key's changes were applied is known and the expected end state is exact. Each key draws its
networks from a small pool of its own: WireGuard moves a network to whichever peer claimed it
last, and disjoint pools keep that from blurring the model.

WGKEEPER_LOAD_REQUESTS sets the number of requests (default 100,000).
"""

import http.server
import ipaddress
import json
import os
import random
import shutil
import socket
import threading
import time

import pytest

from _load_util import (ADDED, REMOVED, RawConn, add_request, enter_netns, in_netns,
                        partition_keys, random_key, remove_request, start_serving_agent,
                        vm_rss_kib)
from conftest import WGKEEPER_BIN, free_port, wait_for

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

REQUESTS = int(os.environ.get("WGKEEPER_LOAD_REQUESTS", "100000"))
CONNECTIONS = 64
KEYS = 3000
# Growth of the agent's resident memory allowed once the load has gone.
RSS_SLACK_KIB = 8 * 1024


def network_pool(i):
    """Key i's own networks; the second has host bits set and stands for 10.A.B.64/26."""
    a, b = 64 + i // 256, i % 256
    return [f"10.{a}.{b}.0/26", f"10.{a}.{b}.77/26", f"10.{a}.{b}.128/25", f"fd64:{i:x}::/64"]


def networks(texts):
    return frozenset(ipaddress.ip_network(t, strict=False) for t in texts)


class ReportSink:
    """Takes the agent's reports with 200 and keeps their bodies."""

    def __init__(self, ns_name):
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                bodies.append((time.monotonic(), self.headers.get("Content-Type"),
                               self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        port = free_port()
        self.server = in_netns(
            ns_name, lambda: http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler))
        self.url = f"http://127.0.0.1:{port}/bandwidth"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Worker(threading.Thread):
    """One connection and the keys it owns; applies its acknowledged changes to `expected`."""

    def __init__(self, ns_name, port, keys, pools, count, seed):
        super().__init__(daemon=True)
        self.ns_name, self.port, self.keys, self.pools = ns_name, port, keys, pools
        self.count, self.rng = count, random.Random(seed)
        self.expected = {}  # key -> frozenset of networks, for keys that should be present
        self.adds = self.removes = 0
        self.bad = []  # (request, reply or exception) for every answer outside the contract
        self.slowest = 0.0

    def run(self):
        try:
            enter_netns(self.ns_name)
            conn = RawConn(self.port, timeout=30.0)
        except BaseException as e:
            self.bad.append(("connect", repr(e)))
            return
        try:
            for _ in range(self.count):
                key = self.rng.choice(self.keys)
                if self.rng.random() < 0.6:
                    ips = self.rng.sample(self.pools[key], self.rng.randint(0, 2))
                    request, want, length = add_request(key, ips), (201, ADDED), "37"
                else:
                    ips = None
                    request, want, length = remove_request(key), (200, REMOVED), "39"
                started = time.monotonic()
                reply = conn.exchange(request)
                self.slowest = max(self.slowest, time.monotonic() - started)
                if ((reply.status, reply.body) != want or reply.headers.get("content-length") !=
                        length or reply.headers.get("connection") == "close"):
                    self.bad.append((request, reply))
                    if len(self.bad) > 20:
                        return
                    continue
                if ips is None:
                    self.expected.pop(key, None)
                    self.removes += 1
                else:
                    self.expected[key] = self.expected.get(key, frozenset()) | networks(ips)
                    self.adds += 1
        except BaseException as e:  # a broken connection: the rest of this worker's keys is unknown
            self.bad.append(("connection", repr(e)))
        finally:
            conn.close()


def test_mixed_changes_under_load_leave_exactly_the_acknowledged_state(wg_device, start_agent,
                                                                      tmp_path, capsys):
    ns, ifname = wg_device
    sink = ReportSink(ns.name)
    try:
        agent, port = start_serving_agent(start_agent, ns, ifname, tmp_path,
                                          ["--reportBandwidthTo", sink.url])
        # Idle means after the first report: the outbound client's one-time setup (TLS library,
        # trust store) belongs to the agent's steady state, not to the load.
        wait_for(lambda: "Bandwidth data sent successfully" in agent.stdout, timeout=20.0,
                 interval=0.2, what=f"the first report; log:\n{agent.stderr}")
        time.sleep(0.5)
        idle_rss = vm_rss_kib(agent.proc.pid)

        keys = [random_key() for _ in range(KEYS)]
        pools = {key: network_pool(i) for i, key in enumerate(keys)}
        owned = partition_keys(keys, CONNECTIONS)
        per_worker = [REQUESTS // CONNECTIONS + (1 if i < REQUESTS % CONNECTIONS else 0)
                      for i in range(CONNECTIONS)]
        workers = [Worker(ns.name, port, owned[i], pools, per_worker[i], seed=i)
                   for i in range(CONNECTIONS)]
        started = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=max(0.0, 170.0 - (time.monotonic() - started)))
        finished = time.monotonic()
        elapsed = finished - started
        assert not any(w.is_alive() for w in workers), f"load still running after {elapsed:.0f}s"
        load_rss = vm_rss_kib(agent.proc.pid)

        bad = [b for w in workers for b in w.bad]
        sent = sum(w.adds + w.removes for w in workers) + len(bad)
        with capsys.disabled():
            print(f"\nload: {sent} requests over {CONNECTIONS} connections in {elapsed:.1f}s "
                  f"({sent / elapsed:.0f}/s), {len(bad)} outside the contract, slowest "
                  f"{max(w.slowest for w in workers) * 1000:.0f} ms; VmRSS idle {idle_rss} KiB, "
                  f"under load {load_rss} KiB")
        assert bad == []
        assert sent == REQUESTS

        expected = {}
        for w in workers:
            expected.update(w.expected)
        dump = ns.wg_dump(ifname)
        got = {key: networks(peer["allowed_ips"]) for key, peer in dump["peers"].items()}
        missing = {k: v for k, v in expected.items() if k not in got}
        extra = {k: v for k, v in got.items() if k not in expected}
        wrong = {k: (got[k], v) for k, v in expected.items() if k in got and got[k] != v}
        assert (missing, extra, wrong) == ({}, {}, {})
        assert len(got) > KEYS // 4  # the mix leaves a good share of the keys present

        # Every acknowledged change was logged once, and nothing else was.
        messages = agent.log_messages()
        adds = sum(1 for m in messages if m.endswith(" added successfully"))
        removes = sum(1 for m in messages if m.endswith(" removed successfully"))
        assert (adds, removes) == (sum(w.adds for w in workers), sum(w.removes for w in workers))
        assert len(messages) == 2 + adds + removes, [
            m for m in messages if not m.endswith("successfully")][:10]

        # The report task kept going beside the load, and after it measures the peers it left.
        wait_for(lambda: any(at > finished and json.loads(body) for at, _, body in sink.bodies),
                 timeout=30.0, interval=0.2, what="a report after the load")
        during = sum(1 for at, _, _ in sink.bodies if started < at <= finished)
        wait_for(lambda: agent.stdout.count("Bandwidth data sent successfully\n") ==
                 len(sink.bodies), timeout=5.0, what="one success line per report taken")
        assert "Failed to report" not in agent.stderr
        for _, content_type, body in sink.bodies:
            assert content_type == "application/json"
            entries = json.loads(body)
            assert {e["publicKey"] for e in entries} <= set(keys)
            assert all(set(e) == {"publicKey", "bytesIn", "bytesOut"} for e in entries)

        # With the load gone, memory comes back to about what the idle agent held; a request on
        # a fresh connection is still answered.
        after_rss = vm_rss_kib(agent.proc.pid)
        with capsys.disabled():
            print(f"load: VmRSS after {after_rss} KiB ({after_rss - idle_rss:+d} KiB), "
                  f"{len(got)} peers left, {during} reports during the load")
        assert after_rss - idle_rss <= RSS_SLACK_KIB
        conn = RawConn(port, ns.name)
        assert conn.exchange(remove_request(keys[0])).body == REMOVED
        conn.close()
        assert agent.proc.poll() is None
    finally:
        sink.close()
