"""Faults around the running agent: its device vanishing under load, report receivers and a
configuration server that misbehave, and clients that are slow, stuck or too large. In each the
agent keeps serving, says what went wrong in its usual words, and loses nothing it acknowledged.
"""

import os
import resource
import select
import shutil
import signal
import threading
import time

import pytest

from _load_util import (ADDED, ChangeWorker, RawConn, ScriptedReceiver, add_request,
                        device_state, network_pool, partition_keys, random_key,
                        start_serving_agent, state_difference)
from conftest import TOOLS, WGKEEPER_BIN, wait_for

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

REPORT_FAILED = "Failed to report peer bandwidth: "
SENT = "Bandwidth data sent successfully\n"
REPORT_ONCE = TOOLS / "report_once"


@pytest.fixture
def receivers():
    made = []

    def make(ns_name, mode="refuse"):
        r = ScriptedReceiver(ns_name)
        r.set_mode(mode)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def report_failures(agent):
    return [m for m in agent.log_messages() if m.startswith(REPORT_FAILED)]


def run_workers(ns, port, count, keys_each, stop, failures_allowed, keep_log):
    keys = [random_key() for _ in range(count * keys_each)]
    pools = {key: network_pool(i) for i, key in enumerate(keys)}
    workers = [ChangeWorker(ns.name, port, owned, pools, 10**6, seed=i, stop=stop,
                            failures_allowed=failures_allowed, keep_log=keep_log)
               for i, owned in enumerate(partition_keys(keys, count))]
    for w in workers:
        w.start()
    return workers


def join_workers(workers, stop):
    stop.set()
    for w in workers:
        w.join(timeout=30)
    assert not any(w.is_alive() for w in workers)


def test_device_killed_under_load_and_brought_back(wg_device, start_agent, tmp_path, receivers,
                                                  capsys):
    ns, ifname = wg_device
    device = ns.procs[-1]
    receiver = receivers(ns.name, "ok")
    agent, port = start_serving_agent(start_agent, ns, ifname, tmp_path,
                                      ["--reportBandwidthTo", receiver.url])
    stop = threading.Event()
    workers = run_workers(ns, port, 16, 40, stop, failures_allowed=True, keep_log=True)
    try:
        time.sleep(2.0)
        device.send_signal(signal.SIGKILL)  # a crash: no cleanup, its socket file stays behind
        device.wait(10)
        dead_at = time.monotonic()
        # Once every connection had an answer to a request sent after the crash, nothing sent
        # before it is still on its way to a device.
        wait_for(lambda: all(w.last_answered > dead_at or not w.is_alive() for w in workers),
                 timeout=15.0, what="answers after the crash")
        refused_while_down = sum(w.refused for w in workers)

        # The report task meets the missing device on its next tick, and goes on.
        wait_for(lambda: report_failures(agent), timeout=15.0, interval=0.1,
                 what=f"a failed report; log tail:\n{agent.stderr[-2000:]}")
        gone = f"wireguard device {ifname}: no such device"
        assert report_failures(agent)[0] in (
            f"{REPORT_FAILED}failed to calculate peer bandwidth: failed to get device: {gone}",
            f"{REPORT_FAILED}failed to calculate peer bandwidth: failed to get updated device: "
            f"{gone}")

        ns.start_wireguard_go(ifname)
        wait_for(lambda: ns.run(["wg", "show", ifname], check=False).returncode == 0,
                 what="the new device")
        back_at = time.monotonic()
        time.sleep(2.0)
    finally:
        join_workers(workers, stop)

    bad = [b for w in workers for b in w.bad]
    texts = set().union(*(w.failure_texts for w in workers))
    with capsys.disabled():
        print(f"\ndevice killed: {sum(w.sent for w in workers)} requests, "
              f"{sum(w.refused for w in workers)} refused with 500 ({refused_while_down} by the "
              f"time all connections had seen the crash); texts: {sorted(texts)}")
    assert bad == []
    assert f"failed to add peer: {gone}\n" in texts
    assert f"failed to remove peer: {gone}\n" in texts
    # The new device holds exactly the changes acknowledged after the crash.
    expected = {}
    for w in workers:
        expected.update(w.applied_since(dead_at))
    assert expected, "no change was acknowledged once the device was back"
    assert sum(1 for w in workers for at, _, _ in w.log if at > back_at) > 0
    assert state_difference(expected, device_state(ns, ifname)) == ({}, {}, {})
    # Reports resume against the new device.
    reported = len(receiver.taken())
    wait_for(lambda: len(receiver.taken()) > reported and SENT in agent.stdout, timeout=25.0,
             interval=0.2, what="a report from the new device")
    assert agent.proc.poll() is None


def test_report_receiver_faults(wg_device, start_agent, tmp_path, receivers, capsys):
    """One agent per fault, all at once in one namespace (each on a device of its own: one
    agent manages an interface), so that one report period covers them all; each receiver
    recovers after the fault and the next report goes through."""
    ns, ifname = wg_device
    env = {"WGKEEPER_HTTP_TIMEOUT": "2"}
    cases = {mode: receivers(ns.name, mode) for mode in ("refuse", "trickle", "redirect", "cut")}
    devices = {mode: ifname if mode == "refuse" else ns.start_wireguard_go() for mode in cases}
    agents = {mode: start_serving_agent(start_agent, ns, devices[mode], tmp_path,
                                        ["--reportBandwidthTo", r.url], env=env)
              for mode, r in cases.items()}

    # While the trickling receiver holds its report, the control API answers as usual.
    trickle_agent, trickle_port = agents["trickle"]
    wait_for(lambda: cases["trickle"].taken(), timeout=15.0, interval=0.05,
             what="the report to the trickling receiver")
    held_at = time.monotonic()
    conn = RawConn(trickle_port, ns.name)
    reply = conn.exchange(add_request(random_key()))
    assert (reply.status, reply.body) == (201, ADDED)
    assert time.monotonic() - held_at < 1.0
    conn.close()

    failures = {}
    for mode, (agent, port) in agents.items():
        wait_for(lambda: report_failures(agent), timeout=15.0, interval=0.05,
                 what=f"the {mode} report to fail; log:\n{agent.stderr}")
        failures[mode] = (time.monotonic(), report_failures(agent))
        cases[mode].set_mode("ok")
        conn = RawConn(port, ns.name)
        assert conn.exchange(add_request(random_key())).status == 201
        conn.close()
    with capsys.disabled():
        print("\nreport faults:\n" + "\n".join(f"  {mode}: {lines}"
                                              for mode, (_, lines) in failures.items()))

    def prefix(mode):
        return f'{REPORT_FAILED}failed to send bandwidth data: Post "{cases[mode].url}": '

    for mode, (_, lines) in failures.items():
        assert len(lines) == 1, (mode, lines)
        assert lines[0].startswith(prefix(mode)) and len(lines[0]) > len(prefix(mode)), lines
    assert failures["trickle"][1] == [prefix("trickle") + "timed out after 2 s"]
    assert 1.5 < failures["trickle"][0] - held_at < 3.5
    assert failures["redirect"][1] == [prefix("redirect") + "stopped after 10 redirects"]
    redirected = cases["redirect"].taken()
    assert [m for m, _, _ in redirected] == ["POST"] + ["GET"] * 9
    # The transport's own words follow the URL; they name the failed connection.
    assert "connect" in failures["refuse"][1][0][len(prefix("refuse")):], failures["refuse"]

    # The next period's report goes through everywhere.
    for mode, (agent, _) in agents.items():
        wait_for(lambda: SENT in agent.stdout, timeout=15.0, interval=0.1,
                 what=f"a report after the {mode} fault; log:\n{agent.stderr}")
        assert len(report_failures(agent)) == 1
        assert agent.proc.poll() is None


@pytest.mark.skipif(not REPORT_ONCE.exists(), reason=f"{REPORT_ONCE} not built")
def test_report_answered_200_is_delivered_whatever_its_body_does(wg_device, receivers):
    ns, ifname = wg_device
    outcomes = {}
    for mode in ("cut-body", "stalled-body"):
        receiver = receivers(ns.name, mode)
        done = ns.run([str(REPORT_ONCE), ifname, receiver.url], check=False,
                      env=dict(os.environ, WGKEEPER_HTTP_TIMEOUT="2"))
        outcomes[mode] = (done.returncode, done.stdout, done.stderr[20:].strip())
    assert outcomes == {mode: (0, SENT, "") for mode in outcomes}


def test_stalled_configuration_server_ends_startup(wg_device, start_agent, tmp_path, receivers):
    ns, ifname = wg_device
    _, key = random_key(), random_key()
    ns.run(["wg", "set", ifname, "peer", key, "allowed-ips", "10.9.9.0/24"])
    before = ns.wg_dump(ifname)
    server = receivers(ns.name, "silent")
    started = time.monotonic()
    agent = start_agent(ns, ["--remoteConfig", server.url, "--interface", ifname,
                             "--listen", "127.0.0.1:0"], env={"WGKEEPER_HTTP_TIMEOUT": "2"})
    assert agent.wait_exit(15) == 1
    elapsed = time.monotonic() - started
    assert 1.5 < elapsed < 6.0, elapsed
    assert agent.log_messages() == [
        f'Failed to load configuration: Get "{server.url}": timed out after 2 s']
    assert agent.stdout == ""
    assert [m for m, _, _ in server.taken()] == ["GET"]
    assert ns.wg_dump(ifname) == before


def whole_reply(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    return len(body) >= (length[0] if length else 0)


class Dribbler(threading.Thread):
    """Sends `head` at once, then `tail` one byte every `gap` seconds; notes when the agent closed
    the connection and whatever it sent back."""

    def __init__(self, ns_name, port, head, tail, gap):
        super().__init__(daemon=True)
        self.conn = RawConn(port, ns_name, timeout=30.0)
        self.head, self.tail, self.gap = head, tail, gap
        self.started = self.closed_at = None
        self.received = b""

    def run(self):
        sock = self.conn.sock
        self.started = time.monotonic()
        try:
            sock.sendall(self.head)
            for i in range(len(self.tail) + 200):
                # poll, not select: beside a thousand idle connections the fd exceeds 1024.
                poller = select.poll()
                poller.register(sock, select.POLLIN)
                readable = poller.poll(self.gap * 1000)
                if readable:
                    chunk = sock.recv(65536)
                    self.received += chunk
                    if not chunk:
                        break
                    if i >= len(self.tail) and whole_reply(self.received):
                        break
                    continue
                if i < len(self.tail):
                    sock.sendall(self.tail[i:i + 1])
        except OSError:
            pass
        self.closed_at = time.monotonic()
        self.conn.close()

    @property
    def lasted(self):
        return self.closed_at - self.started


def test_slow_stuck_large_and_idle_clients_beside_a_working_load(wg_device, start_agent,
                                                                 tmp_path):
    ns, ifname = wg_device
    agent, port = start_serving_agent(start_agent, ns, ifname, tmp_path)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(8192, hard)), hard))
    stop = threading.Event()
    idle, dribblers, workers = [], [], []
    try:
        idle = [RawConn(port, ns.name) for _ in range(1000)]
        workers = run_workers(ns, port, 8, 50, stop, failures_allowed=False, keep_log=False)

        slow_key, stuck_key, loris_key, big_key = (random_key() for _ in range(4))
        slow = add_request(slow_key, ["10.200.0.1/32"])
        split = slow.index(b"\r\n\r\n") + 4
        stuck = add_request(stuck_key, ["10.200.0.2/32"])
        loris = add_request(loris_key, ["10.200.0.3/32"])
        dribblers = [
            # The whole body over some 6 s: within the request's 10 s, so applied.
            Dribbler(ns.name, port, slow[:split], slow[split:], 6.0 / (len(slow) - split)),
            # Half the body and then nothing.
            Dribbler(ns.name, port, stuck[:len(stuck) - 20], b"", 0.5),
            # A header that keeps coming, a byte every 0.3 s, and never ends.
            Dribbler(ns.name, port, loris[:30], b"X" * 200, 0.3),
        ]
        for d in dribblers:
            d.start()

        # A body over the limit is refused at once, and none of it applied.
        big = add_request(big_key, ["10.200.0.4/32"])
        big = big.replace(b"Content-Length: %d" % (len(big) - big.index(b"\r\n\r\n") - 4),
                          b"Content-Length: %d" % (2 << 20))
        conn = RawConn(port, ns.name)
        conn.send(big + b" " * 65536)
        reply = conn.read_reply()
        assert (reply.status, reply.body) == (413, b"Request body too large\n")
        conn.close()

        # A newcomer among the idle, slow and stuck is answered at once.
        asked = time.monotonic()
        conn = RawConn(port, ns.name)
        assert conn.exchange(add_request(random_key())).body == ADDED
        assert time.monotonic() - asked < 1.0
        conn.close()

        for d in dribblers:
            d.join(timeout=20)
        assert not any(d.is_alive() for d in dribblers)
    finally:
        if workers:
            join_workers(workers, stop)
        for c in idle:
            c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    slow_d, stuck_d, loris_d = dribblers
    assert slow_d.received.startswith(b"HTTP/1.1 201 Created\r\n"), slow_d.received
    assert slow_d.received.endswith(b"\r\n\r\n" + ADDED)
    assert 5.0 < slow_d.lasted < 9.0
    for d in (stuck_d, loris_d):
        # Dropped without a word about 10 s after its first byte, however busy it kept.
        assert d.received == b"", d.received
        assert 9.0 < d.lasted < 12.5, d.lasted
    assert [b for w in workers for b in w.bad] == []
    peers = device_state(ns, ifname)
    assert slow_key in peers and stuck_key not in peers and loris_key not in peers
    assert big_key not in peers
    expected = {}
    for w in workers:
        expected.update(w.expected)
    assert state_difference(expected, {k: v for k, v in peers.items() if k in
                                       {key for w in workers for key in w.keys}}) == ({}, {}, {})
    assert agent.proc.poll() is None
