"""Restores of the interface (WGKEEPER_RESTORE=1) by the real binary against wireguard-go devices
in namespaces made here: the device taken away, emptied or changed under the agent, and the
agent putting it back as its desired state says (the configuration plus every acknowledged API
change), with a real tunnel to a second namespace working again afterwards.

The tunnel's far side (namespace b) plays a client: a WireGuard client whose server lost its
session keeps sending on the dead session for about 15 s before it shakes hands again, which is
WireGuard's own timing and no business of the agent. So each probe starts b's session afresh
(its peer removed and set again) before it pings, as a client that reconnects would.
"""

import base64
import http.client
import json
import os
import random
import re
import shutil
import signal
import threading
import time
from dataclasses import dataclass
from typing import Callable
from urllib.parse import quote

import pytest

from _load_util import agent_listening
from conftest import (USERSPACE_ENV, WGKEEPER_BIN, enter_netns, free_port, genkey, in_netns,
                      make_tunnel, write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

TOKEN = "restore-test-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
RESTORE_ENV = {"WGKEEPER_RESTORE": "1"}
PORT = 51820
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def random_key():
    """A public key for a peer that never talks: 32 random bytes are as good as any."""
    return base64.b64encode(os.urandom(32)).decode()


class Log:
    """The agent's standard error read as it grows, each byte once (a restore of 10,000 peers
    logs as many lines), with the moment each line was first seen."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.lines = []  # (monotonic time first seen, message without its stamp)

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        now = time.monotonic()
        self.offset += len(chunk)
        *complete, self.rest = (self.rest + chunk).split(b"\n")
        for line in complete:
            if not line:
                continue  # a message of its own line feed
            text = line.decode(errors="replace")
            match = STAMP.match(text)
            self.lines.append((now, match.group(1) if match else text))
        return len(self.lines)

    def messages(self, since=0):
        self.poll()
        return [m for _, m in self.lines[since:]]

    def mark(self):
        return self.poll()

    def wait(self, predicate, since=0, timeout=10.0, what="a log line"):
        """(time seen, index) of the first line from `since` on that satisfies predicate."""
        deadline = time.monotonic() + timeout
        seen = since
        while True:
            for i in range(seen, len(self.lines)):
                if predicate(self.lines[i][1]):
                    return self.lines[i][0], i
            seen = max(seen, len(self.lines))
            if self.poll() > seen:
                continue
            if time.monotonic() > deadline:
                tail = "\n".join(m for _, m in self.lines[-30:])
                raise AssertionError(f"timed out after {timeout} s waiting for {what}; log ends:\n"
                                     f"{tail}")
            time.sleep(0.002)

    def wait_text(self, text, since=0, timeout=10.0):
        return self.wait(lambda m: text in m, since, timeout, repr(text))


def http_call(port, method, target, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read().decode()
    finally:
        conn.close()


class Running:
    """An agent in a namespace with its control API and admin listener on the namespace's
    loopback."""

    def __init__(self, start_agent, ns, ifname, config, env):
        self.ns, self.ifname = ns, ifname
        self.port, self.admin_port = free_port(), free_port()
        full_env = {"WGKEEPER_API_TOKEN": TOKEN,
                    "WGKEEPER_METRICS_LISTEN": f"127.0.0.1:{self.admin_port}"}
        full_env.update(env)
        self.agent = start_agent(ns, ["--config", str(config), "--interface", ifname,
                                     "--listen", f"127.0.0.1:{self.port}"], env=full_env)
        self.log = Log(self.agent.stderr_path)
        self.log.wait_text("Starting server on", timeout=60)
        # The start line is logged just before the socket opens.
        agent_listening(self.agent, ns.name, self.port)

    def call(self, method, target, body=None):
        return in_netns(self.ns, lambda: http_call(self.port, method, target, body, AUTH))

    def add(self, key, networks):
        return self.call("POST", "/peer", json.dumps({"publicKey": key, "allowedIps": networks}))

    def remove(self, key):
        return self.call("DELETE", "/peer?public_key=" + quote(key, safe=""))

    def admin(self, path):
        return in_netns(self.ns, lambda: http_call(self.admin_port, "GET", path, None, AUTH))

    def counters(self):
        status, body = self.admin("/metrics")
        assert status == 200, body
        return {name: float(value) for name, value in
                (line.rsplit(" ", 1) for line in body.splitlines()
                 if line.startswith(("wgkeeper_device_restore")))}

    def restores(self, since=0):
        """(reason, index of its Restoring line) of each restore begun from `since` on."""
        head = f"Restoring WireGuard interface {self.ifname}: "
        return [(m[len(head):], since + i) for i, m in enumerate(self.log.messages(since))
                if m.startswith(head)]

    def wait_restored(self, since, peers, timeout):
        """(time seen, index) of the first "Restored" line from `since` on."""
        return self.log.wait_text(
            f"Restored WireGuard interface {self.ifname} with {peers} peers", since, timeout)


def device_state(ns, ifname):
    """Everything a restore sets: key, port, link up, global addresses, peers with networks."""
    dump = ns.wg_dump(ifname)
    link = ns.addresses(ifname)[0]
    return {
        "private_key": dump["private_key"],
        "listen_port": dump["listen_port"],
        "up": "UP" in link["flags"],
        "addresses": sorted(f"{a['local']}/{a['prefixlen']}" for a in link["addr_info"]
                            if a.get("scope") == "global"),
        "peers": {key: sorted(p["allowed_ips"]) for key, p in dump["peers"].items()},
    }


def desired_device(private_key, address, peers):
    return {"private_key": private_key, "listen_port": PORT, "up": True, "addresses": [address],
            "peers": {key: sorted(networks) for key, networks in peers.items()}}


def wireguard_go(ns, ifname):
    return next(p for p in ns.procs if "wireguard-go" in p.args and ifname in p.args
                and p.poll() is None)


# ---------------------------------------------------------------------------------------------
# Events against a tunnel


@pytest.fixture
def tunnel(netns_factory, tmp_path):
    """Namespaces a (the agent's) and b joined by veth 10.221.0.x, a wireguard-go device in
    each; tunnel addresses 10.220.0.1 (a) and 10.220.0.2 (b)."""
    t = make_tunnel(netns_factory, tmp_path, "rs", "10.221.0", "10.220.0")
    t["private_a"] = (tmp_path / f"{t['if_a']}.key").read_text().strip()
    return t


def ping_works(t):
    """b starts a fresh session with a and pings a through the tunnel once."""
    b = t["b"]
    b.run(["wg", "set", t["if_b"], "peer", t["pub_a"], "remove", "peer", t["pub_a"],
           "allowed-ips", "10.220.0.1/32", "endpoint", f"10.221.0.1:{PORT}"])
    return b.run(["ping", "-c", "1", "-W", "0.3", "10.220.0.1"], check=False).returncode == 0


def kill_and_start_blank(t, running):
    """wireguard-go ends, the agent cannot make the interface itself; someone else starts a
    blank one later. The event is the blank device's appearance."""
    a, ifname = t["a"], t["if_a"]
    old = wireguard_go(a, ifname)
    mark = running.log.mark()
    old.send_signal(signal.SIGTERM)
    old.wait(10)
    running.log.wait_text(f"Failed to restore WireGuard interface {ifname}: ", mark)
    start = time.monotonic()
    a.start_wireguard_go(ifname)
    return start


def link_deleted(t, running):
    start = time.monotonic()
    t["a"].run(["ip", "link", "del", t["if_a"]])
    return start


def link_down(t, running):
    start = time.monotonic()
    t["a"].run(["ip", "link", "set", t["if_a"], "down"])
    return start


def address_removed(t, running):
    start = time.monotonic()
    t["a"].run(["ip", "addr", "del", "10.220.0.1/24", "dev", t["if_a"]])
    return start


def key_removed(t, running):
    start = time.monotonic()
    t["a"].run(["wg", "set", t["if_a"], "private-key", "/dev/null"])
    return start


def port_changed(t, running):
    start = time.monotonic()
    t["a"].run(["wg", "set", t["if_a"], "listen-port", "51999"])
    return start


@dataclass
class Event:
    name: str
    act: Callable  # (tunnel, running agent) -> when the event happened (monotonic)
    reason: str  # of the restore that ends it
    bound: float  # seconds from the event to the tunnel working again
    fallback: bool  # the agent may start wireguard-go itself
    creates: bool  # the agent makes the interface, with the lines it logs at start


EVENTS = [
    Event("wireguard-go restarted blank", kill_and_start_blank, "interface recreated", 2.0,
          fallback=False, creates=False),
    Event("link deleted", link_deleted, "interface removed", 2.0, fallback=True, creates=True),
    Event("link down", link_down, "link down", 2.0, fallback=False, creates=False),
    Event("address removed", address_removed, "address missing", 2.0, fallback=False,
          creates=False),
    # Only the periodic look (every 10 s) finds these.
    Event("key removed", key_removed, "private key missing", 12.0, fallback=False, creates=False),
    Event("port changed", port_changed, "listen port changed", 12.0, fallback=False,
          creates=False),
]


@pytest.mark.parametrize("event", EVENTS, ids=[e.name for e in EVENTS])
def test_event_restores_the_desired_state_and_the_tunnel(tunnel, start_agent, tmp_path, event):
    a, ifname, pub_b = tunnel["a"], tunnel["if_a"], tunnel["pub_b"]
    kept, dropped, added = random_key(), random_key(), random_key()
    config = write_config(tmp_path / "config.json", private_key=tunnel["private_a"],
                          listen_port=PORT, ip_address="10.220.0.1/24",
                          peers=[(pub_b, ["10.220.0.2/32"]), (kept, ["10.90.0.1/32"]),
                                 (dropped, ["10.90.0.2/32"])])
    env = dict(RESTORE_ENV, **(USERSPACE_ENV if event.fallback else {}))
    running = Running(start_agent, a, ifname, config, env)
    assert running.restores() == []

    # What the API acknowledged is part of the desired state; what others did to the peers is
    # not: a stranger and a widened peer are put right by the restore.
    assert running.add(added, ["10.91.0.1/32"])[0] == 201
    assert running.add(kept, ["10.90.1.0/24"])[0] == 201  # more networks for a configured peer
    assert running.remove(dropped)[0] == 200
    a.run(["wg", "set", ifname, "peer", random_key(), "allowed-ips", "10.93.0.0/24",
           "peer", added, "allowed-ips", "10.91.0.1/32,10.92.0.0/24"])
    want = desired_device(tunnel["private_a"], "10.220.0.1/24", {
        pub_b: ["10.220.0.2/32"], kept: ["10.90.0.1/32", "10.90.1.0/24"],
        added: ["10.91.0.1/32"]})
    assert ping_works(tunnel)

    mark = running.log.mark()
    start = event.act(tunnel, running)
    deadline = start + event.bound + 10  # past the bound only to say how late it was
    while not ping_works(tunnel):
        running.log.poll()  # so that each line's time is known within a probe
        assert time.monotonic() < deadline, (
            f"no ping through the tunnel; log:\n{running.agent.stderr}")
    took = time.monotonic() - start
    restored_at, restored = running.wait_restored(mark, 3, timeout=5)

    assert device_state(a, ifname) == want
    restores = [r for r in running.restores(mark) if r[1] < restored]
    assert restores and restores[-1][0] == event.reason, restores
    lines = [m for m in running.log.messages(restores[-1][1])[:restored - restores[-1][1] + 1]
             if not m.startswith("wireguard-go: ")]  # what the agent relays of the one it starts
    if event.creates:
        assert lines[1:5] == [
            f"Started userspace WireGuard wireguard-go for interface {ifname}",
            f"Created WireGuard interface {ifname}",
            f"Assigned IP address 10.220.0.1/24 to interface {ifname}",
            f"WireGuard interface {ifname} created and configured"], lines
    assert not [m for m in lines if "Failed" in m], lines
    # Nothing restored twice: the agent's own creation is no new event to act on.
    time.sleep(0.5)
    assert len(running.restores(mark)) == len(restores), running.log.messages(mark)
    assert took <= event.bound, f"the tunnel worked {took:.2f} s after the event"
    assert restored_at - start <= event.bound


# ---------------------------------------------------------------------------------------------
# Changes through the API while restores come and go


class Changer(threading.Thread):
    """One connection adding and removing peers of its own through the control API, keeping
    what each reply acknowledged."""

    def __init__(self, ns, port, index, stop, keys=6, limit=20000):
        super().__init__(daemon=True)
        self.ns, self.port, self.stop = ns, port, stop
        self.keys = [random_key() for _ in range(keys)]
        self.networks = {k: f"10.{100 + index}.{i}.0/24" for i, k in enumerate(self.keys)}
        self.present = {k: False for k in self.keys}  # as last acknowledged
        self.limit = limit
        self.replies = {}  # status -> count
        self.lost = []  # requests without a reply

    def run(self):
        enter_netns(self.ns)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        rng = random.Random()
        for _ in range(self.limit):
            if self.stop.is_set():
                break
            key = rng.choice(self.keys)
            try:
                if self.present[key]:
                    conn.request("DELETE", "/peer?public_key=" + quote(key, safe=""),
                                 headers=AUTH)
                else:
                    body = json.dumps({"publicKey": key, "allowedIps": [self.networks[key]]})
                    conn.request("POST", "/peer", body=body, headers=AUTH)
                reply = conn.getresponse()
                reply.read()
            except (OSError, http.client.HTTPException) as e:
                self.lost.append(repr(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                continue
            self.replies[reply.status] = self.replies.get(reply.status, 0) + 1
            if reply.status == 201:
                self.present[key] = True
            elif reply.status == 200:
                self.present[key] = False
        conn.close()


def test_acknowledged_changes_survive_repeated_restores(netns, start_agent, tmp_path):
    ifname = netns.start_wireguard_go()
    private, _ = genkey()
    configured = {random_key(): [f"10.99.0.{i}/32"] for i in range(1, 6)}
    config = write_config(tmp_path / "config.json", private_key=private, listen_port=PORT,
                          ip_address="10.98.0.1/24", peers=list(configured.items()))
    running = Running(start_agent, netns, ifname, config, RESTORE_ENV)
    started = running.log.mark()  # after the restore of the blank device it found
    stop = threading.Event()
    changers = [Changer(netns, running.port, i, stop) for i in range(32)]
    for c in changers:
        c.start()
    # Ten restores, link down and key removal by turns, each let finish before the next, with
    # changes flowing all along: at each restore some wait at its gate, some are in flight as it
    # closes and some are let through as it opens. A spare address added and deleted after a
    # key removal makes the agent look at once rather than at its next period (the event table
    # above waits for that), so that the test takes some 20 s rather than 60.
    down = [["ip", "link", "set", ifname, "down"]]
    unkeyed = [["wg", "set", ifname, "private-key", "/dev/null"],
               ["ip", "addr", "add", "10.98.1.1/32", "dev", ifname],
               ["ip", "addr", "del", "10.98.1.1/32", "dev", ifname]]
    events = [("link down", down), ("private key missing", unkeyed)] * 5
    began = time.monotonic()
    try:
        for reason, commands in events:
            time.sleep(1.5)
            mark = running.log.mark()
            for argv in commands:
                netns.run(argv)
            running.log.wait_text(f"Restored WireGuard interface {ifname} with ", mark, timeout=15)
            assert [r for r, _ in running.restores(mark)] == [reason]
    finally:
        stop.set()
        for c in changers:
            c.join(30)
    took = time.monotonic() - began

    assert not any(c.is_alive() for c in changers)
    assert [c.lost for c in changers if c.lost] == []
    replies = {}
    for c in changers:
        for status, n in c.replies.items():
            replies[status] = replies.get(status, 0) + n
    assert set(replies) <= {200, 201}, replies
    want = {k: sorted(v) for k, v in configured.items()}
    for c in changers:
        want.update({k: [c.networks[k]] for k, present in c.present.items() if present})
    got = device_state(netns, ifname)
    peers = got["peers"]
    assert dict(got, peers={}) == desired_device(private, "10.98.0.1/24", {})
    missing = [k for k in want if k not in peers]
    unacknowledged = [k for k in peers if k not in want]
    moved = [k for k in want if k in peers and peers[k] != want[k]]
    assert (missing, unacknowledged, moved) == ([], [], []), (
        f"{len(missing)} acknowledged peers missing, {len(unacknowledged)} unacknowledged ones "
        f"on the device, {len(moved)} with other networks, of {len(want)}")
    assert sum(replies.values()) > 1000, (replies, took)
    assert len(running.restores(started)) == 10
    assert not [m for m in running.log.messages() if "Failed" in m]


# ---------------------------------------------------------------------------------------------
# Many peers


def test_ten_thousand_peers_are_restored_at_once(netns, start_agent, tmp_path):
    ifname = netns.start_wireguard_go()
    private, _ = genkey()
    peers = {random_key(): [f"10.{40 + i // 65536}.{i // 256 % 256}.{i % 256}/32"]
             for i in range(10000)}
    config = write_config(tmp_path / "config.json", private_key=private, listen_port=PORT,
                          ip_address="10.97.0.1/24", peers=list(peers.items()))
    running = Running(start_agent, netns, ifname, config, dict(RESTORE_ENV, **USERSPACE_ENV))
    want = desired_device(private, "10.97.0.1/24", peers)
    assert device_state(netns, ifname) == want

    # A link down, all of them still there; then a blank interface made again, all of them to
    # add. Most of the second is wireguard-go taking 10,000 new peers, as at a start onto an
    # empty device: bench/run times it; here it is only kept from growing out of bounds.
    for argv, bound in ((["ip", "link", "set", ifname, "down"], 2.0),
                        (["ip", "link", "del", ifname], 5.0)):
        mark = running.log.mark()
        start = time.monotonic()
        netns.run(argv)
        restored_at, _ = running.wait_restored(mark, 10000, timeout=30)
        assert restored_at - start <= bound, (argv, restored_at - start)
        assert device_state(netns, ifname) == want


# ---------------------------------------------------------------------------------------------
# Start, reload and restart


@pytest.mark.parametrize("restore", [True, False], ids=["restore", "unset"])
@pytest.mark.parametrize("how", ["restart", "reload"])
def test_moved_peer_holds_exactly_its_new_networks(wg_device, start_agent, tmp_path, restore,
                                                   how):
    ns, ifname = wg_device
    moved, other = random_key(), random_key()
    config = tmp_path / "config.json"
    write_config(config, peers=[(moved, ["10.80.0.1/32", "10.80.1.0/24"]),
                                (other, ["10.81.0.1/32"])])
    env = dict(RESTORE_ENV if restore else {}, WGKEEPER_RELOAD_SIGNAL="HUP")
    running = Running(start_agent, ns, ifname, config, env)

    fresh = random_key()  # its line says the reconciliation is over
    write_config(config, peers=[(moved, ["10.80.2.0/24", "10.80.0.1/32"]),
                                (other, ["10.81.0.1/32"]), (fresh, [])])
    if how == "restart":
        running.agent.stop()
        running = Running(start_agent, ns, ifname, config, env)
    else:
        mark = running.log.mark()
        running.agent.proc.send_signal(signal.SIGHUP)
        running.log.wait_text(f"Peer {fresh} added successfully", mark)
    peers = {k: sorted(p["allowed_ips"]) for k, p in ns.wg_dump(ifname)["peers"].items()}
    new = ["10.80.0.1/32", "10.80.2.0/24"] if restore else ["10.80.0.1/32", "10.80.1.0/24"]
    assert peers == {moved: new, other: ["10.81.0.1/32"], fresh: []}
    assert running.restores() == []


def blank(ns, ifname, key_file):
    pass


def other_key(ns, ifname, key_file):
    key_file.write_text(genkey()[0] + "\n")
    ns.run(["wg", "set", ifname, "private-key", str(key_file), "listen-port", str(PORT)])
    ns.run(["ip", "addr", "add", "10.96.0.1/24", "dev", ifname])
    ns.run(["ip", "link", "set", ifname, "up"])


def other_port(ns, ifname, key_file):
    ns.run(["wg", "set", ifname, "private-key", str(key_file), "listen-port", "51998"])
    ns.run(["ip", "addr", "add", "10.96.0.1/24", "dev", ifname])
    ns.run(["ip", "link", "set", ifname, "up"])


@pytest.mark.parametrize("prepare, restore, reason", [
    (blank, True, "private key missing"),
    (other_key, True, "private key changed"),
    (other_port, True, "listen port changed"),
    (blank, False, None),
], ids=["blank", "other key", "other port", "blank, unset"])
def test_existing_interface_at_start(wg_device, start_agent, tmp_path, prepare, restore, reason):
    ns, ifname = wg_device
    private, _ = genkey()
    key_file = tmp_path / "device.key"
    key_file.write_text(private + "\n")  # the configured key, unless prepare puts another there
    prepare(ns, ifname, key_file)
    before = device_state(ns, ifname)
    peer = random_key()
    config = write_config(tmp_path / "config.json", private_key=private, listen_port=PORT,
                          ip_address="10.96.0.1/24", peers=[(peer, ["10.95.0.1/32"])])
    running = Running(start_agent, ns, ifname, config, RESTORE_ENV if restore else {})

    serving = ["Control API requires a bearer token",
               f"Starting server on 127.0.0.1:{running.port}"]
    added = f"Peer {peer} added successfully"
    exists = f"WireGuard interface {ifname} already exists"
    messages = running.log.messages()
    if restore:
        assert messages == [exists, f"Restoring WireGuard interface {ifname}: {reason}", added,
                            f"Restored WireGuard interface {ifname} with 1 peers", *serving]
        assert device_state(ns, ifname) == desired_device(private, "10.96.0.1/24",
                                                          {peer: ["10.95.0.1/32"]})
        assert running.counters() == {f'wgkeeper_device_restores_total{{reason="{reason}"}}': 1,
                                      "wgkeeper_device_restore_failures_total": 0}
        return
    # Left as it was, and nothing watches it afterwards either.
    assert messages == [exists, added, *serving]
    assert device_state(ns, ifname) == dict(before, peers={peer: ["10.95.0.1/32"]})
    ns.run(["ip", "link", "set", ifname, "up"])
    ns.run(["ip", "link", "set", ifname, "down"])
    time.sleep(1.5)
    assert running.log.messages() == messages
    assert "wgkeeper_device_restore" not in running.admin("/metrics")[1]


# ---------------------------------------------------------------------------------------------
# Readiness and counters


def test_readiness_and_counters_follow_drift_and_restore(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    private, _ = genkey()
    config = write_config(tmp_path / "config.json", private_key=private, listen_port=PORT,
                          ip_address="10.94.0.1/24", peers=[(random_key(), ["10.94.1.0/24"])])
    running = Running(start_agent, ns, ifname, config, RESTORE_ENV)
    assert running.admin("/readyz") == (200, "ready\n")
    # The blank device it found at start was the first restore.
    assert running.counters() == {
        'wgkeeper_device_restores_total{reason="private key missing"}': 1,
        "wgkeeper_device_restore_failures_total": 0}

    # Gone, with no way for the agent to make it: not ready while it stays so.
    mark = running.log.mark()
    wireguard_go(ns, ifname).send_signal(signal.SIGTERM)
    running.log.wait_text(f"Failed to restore WireGuard interface {ifname}: ", mark)
    for _ in range(3):
        assert running.admin("/readyz") == (503, "device: not configured\n")
        time.sleep(0.2)
    failed = running.counters()
    assert failed['wgkeeper_device_restores_total{reason="interface removed"}'] >= 1
    assert failed["wgkeeper_device_restore_failures_total"] >= 1

    mark = running.log.mark()
    ns.start_wireguard_go(ifname)
    running.wait_restored(mark, 1, timeout=5)
    assert running.admin("/readyz") == (200, "ready\n")
    after = running.counters()
    removed = after['wgkeeper_device_restores_total{reason="interface removed"}']
    recreated = after['wgkeeper_device_restores_total{reason="interface recreated"}']
    assert len(after) == 4 and recreated >= 1, after
    # Every restore failed but the last.
    assert after["wgkeeper_device_restore_failures_total"] == removed + recreated - 1, after
