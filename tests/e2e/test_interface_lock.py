"""The interface lock by the real binary: no other user can take it first, and an interface
reached by another of its names (an alternative link name, a symlink to a userspace device's
socket) is still one interface, so a second agent is refused and changes nothing.
"""

import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import SOCKET_DIR, WGKEEPER_BIN, free_port, genkey, in_netns, unique_name, wait_for, write_config

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
    pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv not installed"),
]

LOCKS = "/run/wgkeeper"


def serving(agent, ns, port):
    agent.wait_log("Starting server on")

    def answers():
        try:
            in_netns(ns, lambda: socket.create_connection(("127.0.0.1", port), timeout=2).close())
            return True
        except OSError:
            assert agent.proc.poll() is None, agent.stderr
            return False
    wait_for(answers, what="the control API")


def start_serving(start_agent, ns, ifname, tmp_path, peers=()):
    port = free_port()
    config = write_config(tmp_path / f"config-{port}.json", peers=peers)
    agent = start_agent(ns, ["--interface", ifname, "--config", config,
                             "--listen", f"127.0.0.1:{port}"])
    serving(agent, ns, port)
    return agent


def test_another_user_holding_the_old_name_does_not_stop_the_agent(wg_device, start_agent,
                                                                   tmp_path):
    ns, ifname = wg_device
    # An unprivileged process of the namespace binds the abstract name the lock used to be.
    squatter = ns.popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
         "import socket, sys, time\n"
         "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
         f"s.bind('\\0wgkeeper/{ifname}')\n"
         "print('bound', flush=True)\n"
         # The new lock's folder is not the squatter's to use.
         "try:\n"
         f"    open('{LOCKS}/x', 'w')\n"
         "    print('opened', flush=True)\n"
         "except OSError as e:\n"
         "    print(e.errno, flush=True)\n"
         "time.sleep(60)\n"],
        stdout=subprocess.PIPE, text=True)
    assert squatter.stdout.readline() == "bound\n"
    agent = start_serving(start_agent, ns, ifname, tmp_path, peers=[(genkey()[1], ["10.80.0.1/32"])])
    assert squatter.stdout.readline().strip() in ("13", "2")  # EACCES, or ENOENT: no way in
    assert len(ns.wg_dump(ifname)["peers"]) == 1
    assert agent.proc.poll() is None


def lock_files_of(pid):
    """The lock files that name `pid` as their holder."""
    held = []
    for name in os.listdir(LOCKS):
        try:
            with open(os.path.join(LOCKS, name)) as f:
                if f.read() == f"{pid}\n":
                    held.append(name)
        except OSError:
            pass
    return sorted(held)


@pytest.mark.parametrize("alias", ["altname", "socket symlink"])
def test_a_second_agent_by_another_name_is_refused(wg_device, start_agent, tmp_path, alias):
    ns, ifname = wg_device
    kept = genkey()[1]
    first = start_serving(start_agent, ns, ifname, tmp_path, peers=[(kept, ["10.81.0.1/32"])])
    other = unique_name("wga")
    link = None
    if alias == "altname":
        ns.run(["ip", "link", "property", "add", "dev", ifname, "altname", other])
    else:
        link = SOCKET_DIR / f"{other}.sock"
        link.symlink_to(SOCKET_DIR / f"{ifname}.sock")
    try:
        before = ns.wg_dump(ifname)
        # Its configuration would remove the first agent's peer.
        second = start_agent(ns, ["--interface", other, "--config",
                                  write_config(tmp_path / "second.json"),
                                  "--listen", f"127.0.0.1:{free_port()}"])
        assert second.wait_exit() == 1
        assert second.log_messages() == [
            f"Failed to lock interface {other}: another wgkeeper is managing it"]
        assert second.stdout == ""
        assert ns.wg_dump(ifname) == before
        assert first.proc.poll() is None
    finally:
        if link is not None:
            link.unlink()

    # Whoever wants to know who holds it finds the first agent's PID in the files.
    index = json.loads(ns.run(["ip", "-j", "link", "show", ifname]).stdout)[0]["ifindex"]
    netns = os.stat(f"/var/run/netns/{ns.name}").st_ino
    sock = os.stat(SOCKET_DIR / f"{ifname}.sock")
    assert {f"net-{netns}.name-{ifname}.lock", f"net-{netns}.link-{index}.lock",
            f"socket-{sock.st_dev}-{sock.st_ino}.lock"} <= set(lock_files_of(first.proc.pid))


def test_an_interface_the_agent_makes_is_locked_by_its_link_too(netns, start_agent, tmp_path):
    """Locked by name first; once provisioning made the link, by its index as well."""
    ifname = unique_name("wgm")
    netns.interfaces.append(ifname)
    port = free_port()
    config = write_config(tmp_path / "config.json", private_key=genkey()[0], listen_port=51820,
                          ip_address="10.82.0.1/24")
    env = {"WGKEEPER_USERSPACE_IMPLEMENTATION": "wireguard-go",
           "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1"}
    first = start_agent(netns, ["--interface", ifname, "--config", config,
                                "--listen", f"127.0.0.1:{port}"], env=env)
    serving(first, netns, port)
    other = unique_name("wga")
    netns.run(["ip", "link", "property", "add", "dev", ifname, "altname", other])
    second = start_agent(netns, ["--interface", other, "--config", config,
                                 "--listen", f"127.0.0.1:{free_port()}"], env=env)
    assert second.wait_exit() == 1
    assert second.log_messages() == [
        f"Failed to lock interface {other}: another wgkeeper is managing it"]
    index = json.loads(netns.run(["ip", "-j", "link", "show", ifname]).stdout)[0]["ifindex"]
    inode = os.stat(f"/var/run/netns/{netns.name}").st_ino
    assert f"net-{inode}.link-{index}.lock" in lock_files_of(first.proc.pid)
