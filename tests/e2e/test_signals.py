"""How signals end the agent: killed by the signal as a plain process, and with status 128 + the
signal as the first process of a PID namespace (a container's init, here `unshare -fp`), where
the kernel gives it no default action. Either way at once, with no line logged and the device and
its peers left as they were; the reload signal still reloads.
"""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import WGKEEPER_BIN, genkey, wait_for, write_config

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

PID1 = ["unshare", "-fp", "--mount-proc", "--kill-child"]


class Started:
    """The agent in the namespace, plainly or as PID 1 of a PID namespace of its own."""

    def __init__(self, ns, ifname, tmp_path, pid1, env=None, preexec_fn=None):
        _, self.peer = genkey()
        self.config = tmp_path / "config.json"
        write_config(self.config, peers=[(self.peer, ["10.60.0.2/32"])])
        self.log_path = tmp_path / f"agent-{'pid1' if pid1 else 'plain'}.err"
        argv = [str(WGKEEPER_BIN), "--config", str(self.config), "--interface", ifname,
                "--listen", "127.0.0.1:0"]
        with open(self.log_path, "wb") as err:
            self.proc = ns.popen((PID1 if pid1 else []) + argv, stderr=err, stdout=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})),
                                 preexec_fn=preexec_fn)
        self.wait_log("Starting server on 127.0.0.1:0\n")
        # `ip netns exec` runs unshare in place; the agent is its only child.
        self.pid = self.proc.pid
        if pid1:
            self.pid = wait_for(self._child, what="the agent under unshare")
            status = open(f"/proc/{self.pid}/status").read()
            assert [line.split()[-1] for line in status.splitlines() if line.startswith("NSpid:")] == ["1"]

    def _child(self):
        children = open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read().split()
        return int(children[0]) if children else None

    @property
    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text):
        wait_for(lambda: text in self.log or self.proc.poll() is not None, what=repr(text))
        assert text in self.log, self.log

    def signal_and_wait(self, signum, timeout=1.0):
        """Exit status (as Popen gives it) and seconds from the signal to the end."""
        start = time.monotonic()
        os.kill(self.pid, signum)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running {timeout} s after signal {signum}; log:\n{self.log}")
        return status, time.monotonic() - start


@pytest.mark.parametrize("pid1", [False, True], ids=["plain", "pid1"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["TERM", "INT", "HUP"])
def test_signal_ends_the_agent_at_once_and_leaves_the_device(wg_device, tmp_path, pid1, signum):
    ns, ifname = wg_device
    agent = Started(ns, ifname, tmp_path, pid1)
    assert list(ns.wg_dump(ifname)["peers"]) == [agent.peer]
    log_before = agent.log

    status, seconds = agent.signal_and_wait(signum)
    # A shell reports both as 128 + the signal; systemd sees the plain one as killed by it.
    assert status == (128 + signum if pid1 else -signum)
    assert seconds < 1.0
    assert agent.log == log_before
    assert ns.link_exists(ifname)
    assert ns.wg_dump(ifname)["peers"][agent.peer]["allowed_ips"] == ["10.60.0.2/32"]


def test_reload_signal_still_reloads_as_pid1(wg_device, tmp_path):
    ns, ifname = wg_device
    agent = Started(ns, ifname, tmp_path, pid1=True, env={"WGKEEPER_RELOAD_SIGNAL": "HUP"})
    _, added = genkey()
    doc = json.loads(agent.config.read_text())
    doc["peers"].append({"publicKey": added, "allowedIps": ["10.60.0.3/32"]})
    agent.config.write_text(json.dumps(doc))

    os.kill(agent.pid, signal.SIGHUP)
    agent.wait_log(f"Peer {added} added successfully\n")
    assert agent.proc.poll() is None
    assert sorted(ns.wg_dump(ifname)["peers"]) == sorted([agent.peer, added])

    status, seconds = agent.signal_and_wait(signal.SIGTERM)
    assert (status, seconds < 1.0) == (128 + signal.SIGTERM, True)


def test_an_inherited_ignore_stays(wg_device, tmp_path):
    """As a shell's background job gets SIGINT: ignored before, ignored still."""
    ns, ifname = wg_device
    agent = Started(ns, ifname, tmp_path, pid1=False,
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    os.kill(agent.pid, signal.SIGINT)
    time.sleep(0.3)
    assert agent.proc.poll() is None
    assert agent.signal_and_wait(signal.SIGTERM)[0] == -signal.SIGTERM
