"""Interface provisioning by the real binary against wireguard-go devices in namespaces made here.

The kernel has no WireGuard module, so a fresh interface is made through the userspace fallback
(WGKEEPER_USERSPACE_IMPLEMENTATION=wireguard-go), which daemonizes inside the test's namespace;
the namespace's teardown ends it by PID.
"""

import os
import re
import shutil

import pytest

from conftest import (SOCKET_DIR, USERSPACE_ENV, WGKEEPER_BIN, free_port, genkey, run, unique_name,
                      wait_for, write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def messages(agent):
    """The agent's own log messages, without stamps; the lines it relays from the userspace
    program it started ("wireguard-go: ...") are left out."""
    return [m.group(1) for m in map(STAMP.match, agent.stderr.splitlines())
            if m and not m.group(1).startswith("wireguard-go: ")]


def link(ns, ifname):
    return ns.addresses(ifname)[0]


def start(start_agent, ns, ifname, config, env=None):
    listen = f"127.0.0.1:{free_port()}"
    agent = start_agent(ns, ["--interface", ifname, "--config", config, "--listen", listen],
                        env=env)
    return agent, listen


def test_existing_interface_is_left_alone(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    live_priv, _ = genkey()
    key_file = tmp_path / "live.key"
    key_file.write_text(live_priv + "\n")
    ns.run(["wg", "set", ifname, "private-key", str(key_file), "listen-port", "40001"])
    ns.run(["ip", "addr", "add", "10.50.0.1/24", "dev", ifname])
    before = link(ns, ifname)

    other_priv, _ = genkey()
    config = write_config(tmp_path / "c.json", private_key=other_priv, listen_port=40002,
                          ip_address="10.51.0.1/24")
    agent, listen = start(start_agent, ns, ifname, config)
    agent.wait_log(f"Starting server on {listen}")

    assert messages(agent) == [f"WireGuard interface {ifname} already exists",
                               f"Starting server on {listen}"]
    dump = ns.wg_dump(ifname)
    assert (dump["private_key"], dump["listen_port"]) == (live_priv, 40001)
    after = link(ns, ifname)
    assert after["addr_info"] == before["addr_info"]
    assert ("UP" in after["flags"]) == ("UP" in before["flags"])


@pytest.mark.parametrize("ip_address, want", [
    # (configured text, (family, local, prefixlen, broadcast or None, label or None))
    ("10.61.0.1/24", ("inet", "10.61.0.1", 24, "10.61.0.255", "IF")),
    ("10.61.0.9/31", ("inet", "10.61.0.9", 31, None, "IF")),
    ("10.61.0.1/20 IF:a", ("inet", "10.61.0.1", 20, "10.61.15.255", "IF:a")),
    ("fd61::1/64", ("inet6", "fd61::1", 64, None, None)),
])
def test_fresh_interface_is_created_through_userspace(netns, start_agent, tmp_path, ip_address,
                                                      want):
    ifname = unique_name("wgp")
    netns.interfaces.append(ifname)  # teardown removes its socket
    ip_address = ip_address.replace("IF", ifname)
    priv, pub = genkey()
    config = write_config(tmp_path / "c.json", private_key=priv, listen_port=41234,
                          ip_address=ip_address)
    agent, listen = start(start_agent, netns, ifname, config, env=USERSPACE_ENV)
    agent.wait_log(f"Starting server on {listen}")

    assert messages(agent) == [
        f"Started userspace WireGuard wireguard-go for interface {ifname}",
        f"Created WireGuard interface {ifname}",
        f"Assigned IP address {ip_address} to interface {ifname}",
        f"WireGuard interface {ifname} created and configured",
        f"Starting server on {listen}",
    ]
    dump = netns.wg_dump(ifname)
    assert (dump["private_key"], dump["public_key"], dump["listen_port"]) == (priv, pub, 41234)
    assert dump["peers"] == {}
    got = link(netns, ifname)
    assert "UP" in got["flags"]
    family, local, prefixlen, broadcast, label = want
    ours = [a for a in got["addr_info"] if a["family"] == family and a.get("scope") == "global"]
    assert len(ours) == 1
    assert (ours[0]["local"], ours[0]["prefixlen"]) == (local, prefixlen)
    assert ours[0].get("broadcast") == broadcast
    assert ours[0].get("label") == (label.replace("IF", ifname) if label else None)

    # A second start finds the interface and changes nothing.
    agent.stop()
    again, _ = start(start_agent, netns, ifname, config, env=USERSPACE_ENV)
    again.wait_log("Starting server on")
    assert messages(again)[0] == f"WireGuard interface {ifname} already exists"
    assert link(netns, ifname)["addr_info"] == got["addr_info"]


@pytest.mark.parametrize("ip_address, private_key, want", [
    ("10.70.0.1", None,
     "Failed to assign IP address: failed to parse IP address: invalid CIDR address: 10.70.0.1"),
    ("10.70.0.1/24 eth0", None,
     "Failed to assign IP address: label must begin with interface name"),
    ("10.70.0.1/24", "not a key!",
     "Failed to ensure WireGuard interface: failed to parse private key: "
     "illegal base64 data at input byte 3"),
])
def test_bad_configuration_on_a_fresh_host_leaves_no_interface(netns, start_agent, tmp_path,
                                                               ip_address, private_key, want):
    ifname = unique_name("wgp")
    netns.interfaces.append(ifname)
    priv = private_key if private_key is not None else genkey()[0]
    config = write_config(tmp_path / "c.json", private_key=priv, listen_port=41235,
                          ip_address=ip_address)
    agent, _ = start(start_agent, netns, ifname, config, env=USERSPACE_ENV)

    assert agent.wait_exit() == 1
    assert messages(agent) == [want]
    assert not netns.link_exists(ifname)
    assert not (SOCKET_DIR / f"{ifname}.sock").exists()
    assert run(["ip", "netns", "pids", netns.name]).stdout.split() == []


def test_no_userspace_program_keeps_the_kernels_refusal(netns, start_agent, tmp_path):
    ifname = unique_name("wgp")
    config = write_config(tmp_path / "c.json", private_key=genkey()[0], listen_port=41236,
                          ip_address="10.71.0.1/24")
    agent, _ = start(start_agent, netns, ifname, config,
                     env={"WGKEEPER_USERSPACE_IMPLEMENTATION": ""})

    assert agent.wait_exit() == 1
    assert messages(agent) == ["Failed to create WireGuard interface: operation not supported"]
    assert not netns.link_exists(ifname)


def test_userspace_program_that_fails(netns, start_agent, tmp_path):
    ifname = unique_name("wgp")
    config = write_config(tmp_path / "c.json", private_key=genkey()[0], listen_port=41237,
                          ip_address="10.72.0.1/24")
    agent, _ = start(start_agent, netns, ifname, config,
                     env={"WGKEEPER_USERSPACE_IMPLEMENTATION": "false"})

    assert agent.wait_exit() == 1
    assert messages(agent) == [
        "Failed to create WireGuard interface: userspace WireGuard false exited with status 1"]
    wait_for(lambda: not netns.link_exists(ifname), timeout=2, what="no link")
