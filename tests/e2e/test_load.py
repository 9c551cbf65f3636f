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
import json
import os
import shutil
import threading
import time

import pytest

from _load_util import (REMOVED, ChangeWorker, RawConn, device_state, in_netns, network_pool,
                        partition_keys, random_key, remove_request, start_serving_agent,
                        state_difference, vm_rss_kib)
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
        # shutdown() waits for the loop's next poll, half a second by default.
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                         daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
        workers = [ChangeWorker(ns.name, port, owned[i], pools, per_worker[i], seed=i)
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
                  f"({sent / elapsed:.0f}/s), {len(bad)} unexpected, slowest "
                  f"{max(w.slowest for w in workers) * 1000:.0f} ms; VmRSS idle {idle_rss} KiB, "
                  f"under load {load_rss} KiB")
        assert bad == []
        assert sent == REQUESTS

        expected = {}
        for w in workers:
            expected.update(w.expected)
        got = device_state(ns, ifname)
        assert state_difference(expected, got) == ({}, {}, {})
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
        # A sanitizer's quarantine and shadow memory are not the agent's; the bound is for real builds.
        if not os.environ.get("WGKEEPER_SANITIZER"):
            assert after_rss - idle_rss <= RSS_SLACK_KIB
        conn = RawConn(port, ns.name)
        assert conn.exchange(remove_request(keys[0])).body == REMOVED
        conn.close()
        assert agent.proc.poll() is None
    finally:
        sink.close()
