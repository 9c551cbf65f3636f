"""The device client against real wireguard-go devices, through tests/tools/device_probe."""

import subprocess
import sys

import pytest

from conftest import TOOLS, genkey, unique_name

PROBE = TOOLS / "device_probe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason=f"{PROBE} not built")


ECHO_SERVER = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.1", 7777))
print("ready", flush=True)
data, peer = s.recvfrom(100)
s.sendto(data, peer)
"""

ECHO_CLIENT = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"hello", ("10.77.0.1", 7777))
print(s.recv(100).decode())
"""


def probe(ns, ifname, *args, check=True):
    result = ns.run([str(PROBE), ifname, *map(str, args)], check=False)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def query(ns, ifname):
    """{key: (rx, tx)} as the client reads it."""
    lines = probe(ns, ifname, "query").stdout.splitlines()
    return {key: (int(rx), int(tx)) for key, rx, tx in (line.split() for line in lines)}


def test_set_key_and_port_and_refuse_out_of_range_port(wg_device):
    ns, ifname = wg_device
    private, public = genkey()
    probe(ns, ifname, "set-device", private, 51820)
    dump = ns.wg_dump(ifname)
    assert (dump["private_key"], dump["public_key"], dump["listen_port"]) == (
        private, public, 51820)

    # 70000 would reach the device as 4464 if narrowed to 16 bits.
    other, _ = genkey()
    result = probe(ns, ifname, "set-device", other, 70000, check=False)
    assert (result.returncode, result.stderr) == (
        1, "listen port 70000 out of range 0-65535\ncode=22\n")
    dump = ns.wg_dump(ifname)
    assert (dump["private_key"], dump["listen_port"]) == (private, 51820)


def test_peer_added_extended_and_removed(wg_device):
    ns, ifname = wg_device
    _, peer = genkey()
    probe(ns, ifname, "add-peer", peer, "10.5.0.0/24", "fd05::/64")
    assert sorted(ns.wg_dump(ifname)["peers"][peer]["allowed_ips"]) == [
        "10.5.0.0/24", "fd05::/64"]

    # A second add keeps the networks the peer has.
    probe(ns, ifname, "add-peer", peer, "10.6.0.0/16")
    assert sorted(ns.wg_dump(ifname)["peers"][peer]["allowed_ips"]) == [
        "10.5.0.0/24", "10.6.0.0/16", "fd05::/64"]
    _, bare = genkey()
    probe(ns, ifname, "add-peer", bare)
    assert query(ns, ifname) == {peer: (0, 0), bare: (0, 0)}

    probe(ns, ifname, "remove-peer", peer)
    assert list(ns.wg_dump(ifname)["peers"]) == [bare]
    # Removing a key the device does not have is the device's call; wireguard-go accepts it.
    probe(ns, ifname, "remove-peer", peer)
    assert list(ns.wg_dump(ifname)["peers"]) == [bare]


def test_counters_after_traffic(netns_factory):
    """Two devices in two namespaces joined by a veth pair exchange a datagram."""
    ns_a, ns_b = netns_factory(), netns_factory()
    veth_a, veth_b = unique_name("va"), unique_name("vb")
    ns_a.run(["ip", "link", "add", veth_a, "type", "veth", "peer", "name", veth_b,
              "netns", ns_b.name])
    ns_a.run(["ip", "addr", "add", "192.168.77.1/24", "dev", veth_a])
    ns_a.run(["ip", "link", "set", veth_a, "up"])
    ns_b.run(["ip", "addr", "add", "192.168.77.2/24", "dev", veth_b])
    ns_b.run(["ip", "link", "set", veth_b, "up"])

    wg_a, wg_b = ns_a.start_wireguard_go(), ns_b.start_wireguard_go()
    priv_a, pub_a = genkey()
    priv_b, pub_b = genkey()
    probe(ns_a, wg_a, "set-device", priv_a, 51820)
    probe(ns_a, wg_a, "add-peer", pub_b, "10.77.0.2/32")
    # The other side is set by hand: it needs an endpoint, which the client never sets.
    ns_b.run(["wg", "set", wg_b, "private-key", "/dev/stdin", "peer", pub_a,
              "endpoint", "192.168.77.1:51820", "allowed-ips", "10.77.0.1/32"], input=priv_b)
    for ns, wg, addr in ((ns_a, wg_a, "10.77.0.1/24"), (ns_b, wg_b, "10.77.0.2/24")):
        ns.run(["ip", "addr", "add", addr, "dev", wg])
        ns.run(["ip", "link", "set", wg, "up"])
    # One datagram through the tunnel and its echo back.
    server = ns_a.popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline() == "ready\n"
    assert ns_b.run([sys.executable, "-c", ECHO_CLIENT]).stdout == "hello\n"

    rx, tx = query(ns_a, wg_a)[pub_b]
    assert rx > 0 and tx > 0
    peer = ns_a.wg_dump(wg_a)["peers"][pub_b]
    assert (rx, tx) == (peer["rx"], peer["tx"])


def test_concurrent_changes_none_lost(wg_device):
    ns, ifname = wg_device
    lines = probe(ns, ifname, "concurrent", 32).stdout.splitlines()
    want = {}
    for fields in (line.split() for line in lines):
        if fields[0] == "kept":
            want[fields[1]] = sorted(fields[2:])
    assert len(lines) == 32 and len(want) == 16
    peers = ns.wg_dump(ifname)["peers"]
    assert {key: sorted(p["allowed_ips"]) for key, p in peers.items()} == want


def test_missing_device_is_no_such_device(netns):
    name = unique_name("wgnone")
    result = probe(netns, name, "query", check=False)
    assert (result.returncode, result.stderr) == (
        1, f"wireguard device {name}: no such device\ncode=19\n")


def header(ns, ifname):
    """{field: text} of the probe's header command, one round."""
    lines = probe(ns, ifname, "header", 1).stdout.splitlines()
    return dict(line.split(" ", 1) for line in lines)


def test_header_is_the_devices_key_and_port_with_many_peers(wg_device):
    """Read up to the first of 10,000 peers, the header says what `wg` reads of the device."""
    ns, ifname = wg_device
    got = header(ns, ifname)
    # No key yet: the device leaves it out; its port is one it picked.
    assert (got["private_key"], got["listen_port"]) == (
        "(none)", str(ns.wg_dump(ifname)["listen_port"]))

    private, _ = genkey()
    probe(ns, ifname, "set-device", private, 51820)
    probe(ns, ifname, "bulk", 10000)
    got = header(ns, ifname)
    dump = ns.wg_dump(ifname)
    assert len(dump["peers"]) == 10000
    assert (got["private_key"], got["listen_port"]) == (dump["private_key"], "51820")
    assert dump["private_key"] == private


def test_header_of_a_missing_device_is_no_such_device(netns):
    name = unique_name("wgnone")
    result = probe(netns, name, "header", 1, check=False)
    assert (result.returncode, result.stderr) == (
        1, f"wireguard device {name}: no such device\ncode=19\n")
