"""The device watch and the link status query against real links in namespaces made here.

The watch runs in device_watch_probe, which prints each event with its Unix time; a change made
with `ip` or to wireguard-go must be reported within a second of the command that made it, and
changes to another interface not at all.
"""

import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import SOCKET_DIR, TOOLS, run, unique_name, wait_for

PROBE = TOOLS / "device_watch_probe"
WITHIN = 1.0

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not PROBE.exists(), reason=f"{PROBE} not built"),
]


class Watch:
    """device_watch_probe watching one interface; its events as (time, name) as they come."""

    def __init__(self, ns, ifname, *options):
        self.proc = ns.popen([str(PROBE), "watch", ifname, *options], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ready = wait_for(lambda: self._first("ready"), timeout=5, what="watch ready")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def _first(self, prefix):
        with self.lock:
            return next((line for line in self.lines if line.startswith(prefix)), None)

    def events(self):
        with self.lock:
            out = []
            for line in self.lines:
                stamp, _, name = line.partition(" ")
                if stamp[:1].isdigit():
                    out.append((float(stamp), name))
            return out

    def since(self, t0):
        return [(t, name) for t, name in self.events() if t >= t0]

    def expect(self, t0, *names):
        """Each of `names` reported after t0, within WITHIN seconds of it."""
        want = set(names)
        got = wait_for(lambda: want <= {n for _, n in self.since(t0)} and self.since(t0),
                       timeout=WITHIN + 4, what=f"{names} after {t0}; got {self.since(t0)}")
        for name in names:
            first = min(t for t, n in got if n == name)
            assert first - t0 <= WITHIN, f"{name} {first - t0:.3f}s after the change: {got}"
        return got

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=5) == 0
        self.reader.join(timeout=5)
        assert self.lines[-1] == "stopped", self.lines


@pytest.fixture
def watch_factory():
    watches = []

    def make(ns, ifname, *options):
        watch = Watch(ns, ifname, *options)
        watches.append(watch)
        return watch

    yield make
    for watch in watches:
        if watch.proc.poll() is None:
            watch.proc.stdin.close()
            watch.proc.wait(timeout=5)


def wireguard_go(ns, ifname):
    """wireguard-go for `ifname` in the foreground, as its own process we can signal."""
    env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
    proc = ns.popen(["wireguard-go", "-f", ifname], env=env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    if ifname not in ns.interfaces:
        ns.interfaces.append(ifname)
    return proc


def wait_device(ns, ifname):
    wait_for(lambda: (SOCKET_DIR / f"{ifname}.sock").exists() and ns.link_exists(ifname),
             what=f"{ifname} up in wireguard-go")


def configure(ns, ifname, address):
    ns.run(["ip", "addr", "add", address, "dev", ifname])
    ns.run(["ip", "link", "set", ifname, "up"])


def test_events_of_a_userspace_device(netns, watch_factory):
    ns = netns
    ours, other = unique_name("wgkw"), unique_name("wgko")
    ours_proc = wireguard_go(ns, ours)
    wireguard_go(ns, other)
    for ifname in (ours, other):
        wait_device(ns, ifname)
    configure(ns, ours, "10.61.0.1/24")
    configure(ns, other, "10.62.0.1/24")
    watch = watch_factory(ns, ours)
    # The notification socket, the inotify instance and the eventfd that stops the thread.
    assert watch.ready == "ready fds 3"

    # Another interface's changes, down to its removal, say nothing about ours.
    t0 = time.time()
    ns.run(["ip", "addr", "del", "10.62.0.1/24", "dev", other])
    ns.run(["ip", "link", "set", other, "down"])
    ns.run(["ip", "link", "set", other, "up"])
    ns.run(["ip", "link", "del", other])
    wait_for(lambda: not (SOCKET_DIR / f"{other}.sock").exists(), what=f"{other} socket gone")
    # Adding an address to ours is no event either.
    ns.run(["ip", "addr", "add", "10.61.1.1/24", "dev", ours])

    t1 = time.time()
    ns.run(["ip", "addr", "del", "10.61.0.1/24", "dev", ours])
    watch.expect(t1, "AddressRemoved")
    assert [n for _, n in watch.since(t0)] == ["AddressRemoved"], watch.since(t0)

    t1 = time.time()
    ns.run(["ip", "link", "set", ours, "down"])
    watch.expect(t1, "LinkDown")
    # Going up again is no event.
    t1 = time.time()
    ns.run(["ip", "link", "set", ours, "up"])

    t2 = time.time()
    ns.run(["ip", "link", "del", ours])
    # wireguard-go ends when its link goes, taking its socket with it.
    watch.expect(t2, "LinkRemoved")
    assert "LinkCreated" not in [n for _, n in watch.since(t1)]
    ours_proc.wait(timeout=10)
    wait_for(lambda: "SocketVanished" in [n for _, n in watch.since(t2)], what="socket vanished")

    t1 = time.time()
    ours_proc = wireguard_go(ns, ours)
    watch.expect(t1, "LinkCreated", "SocketAppeared")

    # Ended in an orderly way: link and socket go.
    t1 = time.time()
    ours_proc.send_signal(signal.SIGTERM)
    watch.expect(t1, "LinkRemoved", "SocketVanished")
    ours_proc.wait(timeout=10)

    t1 = time.time()
    ours_proc = wireguard_go(ns, ours)
    watch.expect(t1, "LinkCreated", "SocketAppeared")
    wait_device(ns, ours)

    # Killed: the link goes, the socket stays behind until the next start replaces it.
    t1 = time.time()
    ours_proc.kill()
    watch.expect(t1, "LinkRemoved")
    ours_proc.wait(timeout=10)
    assert (SOCKET_DIR / f"{ours}.sock").exists()
    t1 = time.time()
    wireguard_go(ns, ours)
    got = watch.expect(t1, "LinkCreated", "SocketAppeared")
    assert "LinkRemoved" not in [n for _, n in got], got

    watch.stop()


def test_overrun_then_watching_on(netns, watch_factory):
    ns = netns
    ours, peer = unique_name("va"), unique_name("vb")
    other = unique_name("vc")
    for name, peer_name in ((ours, peer), (other, unique_name("vd"))):
        ns.run(["ip", "link", "add", name, "type", "veth", "peer", "name", peer_name])
    configure(ns, ours, "10.63.0.1/24")
    # A small socket buffer and a callback that sleeps through its first event: the burst of
    # address notifications that follows cannot fit, and neither can the news that our link was
    # made anew under another index meanwhile.
    watch = watch_factory(ns, ours, "--rcvbuf", "4096", "--stall-ms", "800")
    t0 = time.time()
    ns.run(["ip", "addr", "del", "10.63.0.1/24", "dev", ours])
    batch = "".join(f"addr add 10.64.{i // 250}.{i % 250 + 1}/32 dev {other}\n" for i in range(300))
    batch += f"link del {ours}\nlink add {ours} type veth peer name {peer}\nlink set {ours} up\n"
    run(ns.cmd(["ip", "-batch", "-"]), input=batch)
    wait_for(lambda: "Overrun" in [n for _, n in watch.since(t0)], timeout=5,
             what=f"an overrun; got {watch.since(t0)}")
    # The watch looked at the link afresh and goes on reporting the new one.
    t1 = time.time()
    ns.run(["ip", "link", "set", ours, "down"])
    watch.expect(t1, "LinkDown")
    watch.stop()


def status(ns, name):
    return ns.run([str(PROBE), "status", name], check=False).stdout.strip()


def test_link_status(netns):
    ns = netns
    dev = unique_name("va")
    ns.run(["ip", "link", "add", dev, "type", "veth", "peer", "name", unique_name("vb")])
    index = ns.run(["cat", f"/sys/class/net/{dev}/ifindex"]).stdout.strip()

    assert status(ns, dev) == f"index {index} down"
    for address in ("10.71.0.5/24", "10.72.0.9/16", "fd71::1/64"):
        ns.run(["ip", "addr", "add", address, "dev", dev])
    # Host bits and prefix lengths as assigned; loopback's addresses are not the link's.
    assert status(ns, dev) == f"index {index} down 10.71.0.5/24 10.72.0.9/16 fd71::1/64"

    ns.run(["ip", "link", "set", dev, "up"])
    words = status(ns, dev).split()
    assert words[:3] == ["index", index, "up"]
    assert {"10.71.0.5/24", "10.72.0.9/16", "fd71::1/64"} <= set(words[3:])
    assert "127.0.0.1/8" not in words

    ns.run(["ip", "addr", "del", "10.71.0.5/24", "dev", dev])
    ns.run(["ip", "addr", "del", "fd71::1/64", "dev", dev])
    words = status(ns, dev).split()
    assert "10.71.0.5/24" not in words and "fd71::1/64" not in words
    assert "10.72.0.9/16" in words

    ns.run(["ip", "link", "set", dev, "down"])
    assert status(ns, dev).split()[:3] == ["index", index, "down"]

    assert status(ns, "wgkmissing0") == "error 19 no such device"
    assert status(ns, "x" * 20) == "error 34 numerical result out of range"


def test_link_status_of_a_point_to_point_address(netns):
    ns = netns
    ifname = unique_name("wgkp")
    wireguard_go(ns, ifname)
    wait_device(ns, ifname)
    # IFA_ADDRESS is the peer's here: the address assigned is the local one.
    ns.run(["ip", "addr", "add", "10.73.0.1", "peer", "10.73.0.2/24", "dev", ifname])
    index = ns.run(["cat", f"/sys/class/net/{ifname}/ifindex"]).stdout.strip()
    assert status(ns, ifname) == f"index {index} down 10.73.0.1/24"
