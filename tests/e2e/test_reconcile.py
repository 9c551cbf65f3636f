"""Startup peer reconciliation by the real binary against a wireguard-go device with peers."""

import os
import re
import shutil

import pytest

from conftest import WGKEEPER_BIN, free_port, genkey, write_config

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
LISTEN = f"127.0.0.1:{free_port()}"

# Asks the control API one question from inside the namespace and prints the status line.
HTTP_PROBE = """
import socket, sys, time
for attempt in range(50):  # the start line is logged just before the socket opens
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        break
    except ConnectionRefusedError:
        time.sleep(0.1)
s.sendall(b"GET /peer HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n")
print(s.recv(4096).split(b"\\r\\n")[0].decode())
"""


def messages(agent):
    return [m.group(1) for m in map(STAMP.match, agent.stderr.splitlines()) if m]


def device_with_peers(ns, ifname, peers):
    for key, networks in peers:
        argv = ["wg", "set", ifname, "peer", key]
        if networks:
            argv += ["allowed-ips", ",".join(networks)]
        ns.run(argv)


def run_agent(start_agent, ns, ifname, config):
    agent = start_agent(ns, ["--interface", ifname, "--config", config, "--listen", LISTEN])
    agent.wait_log(f"Starting server on {LISTEN}")
    return agent


def test_removes_missing_adds_new_and_leaves_shared_peers(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    a, b, c, d, e = (genkey()[1] for _ in range(5))
    device_with_peers(ns, ifname, [(a, ["10.1.0.0/16"]), (c, ["10.3.0.0/16"]),
                                   (d, ["10.4.0.0/16"])])
    config = write_config(tmp_path / "c.json", peers=[
        (d, ["10.44.0.0/16"]),  # shared: its networks are not touched
        (b, ["10.2.0.5/16"]),  # host bits set: the whole network is added
        (e, ["10.5.0.0/16"]),
        (e, ["10.6.0.0/16"]),  # listed twice: added twice
    ])

    agent = run_agent(start_agent, ns, ifname, config)

    log = messages(agent)
    assert log[0] == f"WireGuard interface {ifname} already exists"
    # The device lists its peers in its own order, so only the set of removals is fixed.
    assert sorted(log[1:3]) == sorted([f"Peer {a} removed successfully",
                                       f"Peer {c} removed successfully"])
    assert log[3:] == [f"Peer {b} added successfully", f"Peer {e} added successfully",
                       f"Peer {e} added successfully", f"Starting server on {LISTEN}"]
    peers = ns.wg_dump(ifname)["peers"]
    assert {k: sorted(p["allowed_ips"]) for k, p in peers.items()} == {
        d: ["10.4.0.0/16"],
        b: ["10.2.0.0/16"],
        e: ["10.5.0.0/16", "10.6.0.0/16"],
    }


def test_empty_configuration_removes_every_peer(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    keys = [genkey()[1] for _ in range(3)]
    device_with_peers(ns, ifname, [(k, []) for k in keys])

    agent = run_agent(start_agent, ns, ifname, write_config(tmp_path / "c.json"))

    assert sorted(messages(agent)[1:4]) == sorted(f"Peer {k} removed successfully" for k in keys)
    assert ns.wg_dump(ifname)["peers"] == {}


def test_bad_key_stops_later_additions_and_the_server_still_starts(wg_device, start_agent,
                                                                   tmp_path):
    ns, ifname = wg_device
    b, c = genkey()[1], genkey()[1]
    config = write_config(tmp_path / "c.json", peers=[(b, ["10.2.0.0/16"]), ("not a key!", []),
                                                      (c, ["10.3.0.0/16"])])

    agent = run_agent(start_agent, ns, ifname, config)

    assert messages(agent) == [
        f"WireGuard interface {ifname} already exists",
        f"Peer {b} added successfully",
        "Failed to ensure WireGuard peers: failed to add peer: failed to parse public key: "
        "illegal base64 data at input byte 3",
        f"Starting server on {LISTEN}",
    ]
    assert set(ns.wg_dump(ifname)["peers"]) == {b}
    status = ns.run(["python3", "-c", HTTP_PROBE, LISTEN.rsplit(":", 1)[1]]).stdout.strip()
    assert status.startswith("HTTP/1.1 ")
    assert agent.proc.poll() is None
