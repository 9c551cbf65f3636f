"""The rtnetlink link layer against the real kernel, inside namespaces made here.

The kernel here has no wireguard module, so link creation is checked for its refusal; addresses
and bring-up are checked on a veth pair.
"""

import os

import pytest

from conftest import TOOLS, unique_name

PROBE = TOOLS / "link_probe"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not PROBE.exists(), reason=f"{PROBE} not built"),
]


def probe(ns, *args, user=None):
    argv = [str(PROBE), *args]
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    return ns.run(argv, check=False).stdout.strip()


@pytest.fixture
def veth(netns):
    name = unique_name("va")
    netns.run(["ip", "link", "add", name, "type", "veth", "peer", "name", unique_name("vb")])
    return netns, name


def test_lookup(netns):
    assert probe(netns, "lookup", "lo") == "index 1"
    assert probe(netns, "lookup", "wgkmissing0") == "error 19 no such device"
    # Names the kernel cannot hold are its refusal, not a missing link.
    assert probe(netns, "lookup", "x" * 20) == "error 34 numerical result out of range"
    assert probe(netns, "lookup-many", "lo", "16") == "index 1"


def test_add_wireguard_link_without_module(netns):
    name = unique_name("wgk")
    assert probe(netns, "add-wireguard", name) == "error 95 operation not supported"
    assert not netns.link_exists(name)


def test_add_address(veth):
    ns, dev = veth
    cases = [
        # (interface address text, want local, prefixlen, broadcast, label)
        (f"10.7.0.1/24 {dev}:lbl", "10.7.0.1", 24, "10.7.0.255", f"{dev}:lbl"),
        ("10.7.1.9/29", "10.7.1.9", 29, "10.7.1.15", dev),
        ("10.7.2.1/31", "10.7.2.1", 31, None, dev),
        ("10.7.3.1/32", "10.7.3.1", 32, None, dev),
        ("fd07::1/64 ignored", "fd07::1", 64, None, None),
    ]
    for text, *_ in cases:
        assert probe(ns, "add-address", dev, text) == "ok", text

    got = {a["local"]: a for a in ns.addresses(dev)[0]["addr_info"]}
    for text, local, prefixlen, broadcast, label in cases:
        info = got.get(local)
        assert info is not None, f"{text}: {local} missing from {list(got)}"
        assert info["prefixlen"] == prefixlen, text
        assert info.get("broadcast") == broadcast, text
        assert info.get("label") == label, text

    assert probe(ns, "add-address", dev, "10.7.0.1/24") == "error 17 file exists"
    assert probe(ns, "add-address", dev, "fd07::1/64") == "error 17 file exists"


def test_set_link_up(veth):
    ns, dev = veth
    flags = lambda: ns.addresses(dev)[0]["flags"]
    assert "UP" not in flags()
    assert probe(ns, "up", dev) == "ok"
    assert "UP" in flags()
    assert probe(ns, "up", "wgkmissing0") == "error 19 no such device"


def test_unprivileged_caller(veth):
    ns, dev = veth
    index = probe(ns, "lookup", dev)
    assert index.startswith("index ")
    assert probe(ns, "lookup", dev, user=65534) == index
    assert probe(ns, "add-address", dev, "10.7.9.1/24", user=65534) == \
        "error 1 operation not permitted"
    assert probe(ns, "up", dev, user=65534) == "error 1 operation not permitted"
