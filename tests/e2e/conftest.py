"""Shared fixtures: network namespaces, wireguard-go devices, keys and a running agent.

Everything a test starts lives in a namespace the test made; teardown ends those processes by
PID (the ones we spawned and whatever `ip netns pids` finds inside our namespace) and deletes the
namespace, also when the test fails.
"""

import ctypes
import itertools
import json
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("WGKEEPER_BUILD_DIR", ROOT / "build"))
WGKEEPER_BIN = Path(os.environ.get("WGKEEPER_BIN", BUILD / "wgkeeper"))
TOOLS = BUILD / "tools"
SOCKET_DIR = Path("/var/run/wireguard")
# What an agent needs to make its interface with wireguard-go where the kernel has no module.
USERSPACE_ENV = {
    "WGKEEPER_USERSPACE_IMPLEMENTATION": "wireguard-go",
    "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1",
}

_counter = itertools.count()


def unique_name(prefix):
    """A name unique across concurrent test runs; short enough for an interface (15 bytes)."""
    return f"{prefix}{os.getpid() % 100000}x{next(_counter)}"[:15]


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=60, **kw)


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(ns):
    """Moves the calling thread (only it) into the namespace (a Netns or its name)."""
    fd = os.open(f"/var/run/netns/{getattr(ns, 'name', ns)}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            errno = ctypes.get_errno()
            raise OSError(errno, os.strerror(errno))
    finally:
        os.close(fd)


def in_netns(ns, fn):
    """fn() on a short-lived thread inside the namespace. Sockets it makes stay in that
    namespace, so the caller can use them from any thread."""
    result = {}

    def body():
        try:
            enter_netns(ns)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            result["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def _end(proc_or_pid, timeout=5.0):
    pid = proc_or_pid.pid if isinstance(proc_or_pid, subprocess.Popen) else proc_or_pid
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if isinstance(proc_or_pid, subprocess.Popen):
        try:
            proc_or_pid.wait(timeout)
        except subprocess.TimeoutExpired:
            proc_or_pid.kill()
            proc_or_pid.wait(timeout)
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Netns:
    def __init__(self, name):
        self.name = name
        self.procs = []
        self.interfaces = []
        run(["ip", "netns", "add", name])
        self.run(["ip", "link", "set", "lo", "up"])

    def cmd(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, check=True, **kw):
        return run(self.cmd(argv), check=check, **kw)

    def popen(self, argv, **kw):
        proc = subprocess.Popen(self.cmd(argv), **kw)
        self.procs.append(proc)
        return proc

    def start_wireguard_go(self, ifname=None):
        """A userspace WireGuard device in this namespace; returns its name once its socket is up."""
        ifname = ifname or unique_name("wgk")
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.popen(["wireguard-go", "-f", ifname], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.interfaces.append(ifname)
        sock = SOCKET_DIR / f"{ifname}.sock"
        wait_for(sock.exists, what=f"{sock}")
        return ifname

    def wg_dump(self, ifname):
        return parse_wg_dump(self.run(["wg", "show", ifname, "dump"]).stdout)

    def addresses(self, ifname):
        return json.loads(self.run(["ip", "-j", "addr", "show", "dev", ifname]).stdout)

    def link_exists(self, ifname):
        return self.run(["ip", "link", "show", ifname], check=False).returncode == 0

    def close(self):
        for proc in reversed(self.procs):
            _end(proc)
        pids = run(["ip", "netns", "pids", self.name], check=False).stdout.split()
        for pid in pids:
            _end(int(pid))
        for ifname in self.interfaces:
            sock = SOCKET_DIR / f"{ifname}.sock"
            if sock.exists():
                sock.unlink()
        run(["ip", "netns", "del", self.name], check=False)


def parse_wg_dump(text):
    """`wg show IF dump` as {"private_key", "public_key", "listen_port", "peers": {key: {...}}}."""
    lines = [line.split("\t") for line in text.splitlines() if line]
    priv, pub, port, _fwmark = lines[0][:4]
    peers = {}
    for fields in lines[1:]:
        key, _psk, endpoint, allowed, handshake, rx, tx, _keepalive = fields[:8]
        peers[key] = {
            "endpoint": endpoint,
            "allowed_ips": [] if allowed == "(none)" else allowed.split(","),
            "latest_handshake": int(handshake),
            "rx": int(rx),
            "tx": int(tx),
        }
    return {"private_key": priv, "public_key": pub, "listen_port": int(port), "peers": peers}


def genkey():
    """A fresh (private, public) key pair as base64 text."""
    priv = run(["wg", "genkey"]).stdout.strip()
    pub = run(["wg", "pubkey"], input=priv + "\n").stdout.strip()
    return priv, pub


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """The real binary, started in a namespace, with its standard output and error captured."""

    def __init__(self, ns, args, env=None, tmp_path=None, preexec_fn=None):
        self.ns = ns
        self.args = args
        self.stdout_path = tmp_path / f"agent{next(_counter)}.out"
        self.stderr_path = tmp_path / f"agent{next(_counter)}.err"
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = ns.popen([str(WGKEEPER_BIN), *args], env=full_env, stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log_messages(self):
        """The log lines without their "YYYY/MM/DD HH:MM:SS " stamp."""
        return [line[20:] for line in self.stderr.splitlines()]

    def wait_log(self, text, timeout=10.0):
        return wait_for(lambda: text in self.stderr or (self.proc.poll() is not None and
                                                        text in self.stderr),
                        timeout=timeout, what=f"log line {text!r}; log so far:\n{self.stderr}")

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running; log:\n{self.stderr}")

    def stop(self):
        _end(self.proc)


@pytest.fixture
def netns_factory():
    made = []

    def make(prefix="wgkns"):
        ns = Netns(unique_name(prefix))
        made.append(ns)
        return ns

    yield make
    for ns in reversed(made):
        ns.close()



def make_tunnel(netns_factory, tmp_path, prefix, link_net, tunnel_net):
    """Namespaces a and b joined by veth (link_net.1 and .2), a wireguard-go device in each
    configured as the other's peer, with tunnel addresses tunnel_net.1 (a) and tunnel_net.2 (b)."""
    a, b = netns_factory(f"{prefix}a"), netns_factory(f"{prefix}b")
    veth_a, veth_b = unique_name(f"{prefix}va"), unique_name(f"{prefix}vb")
    a.run(["ip", "link", "add", veth_a, "type", "veth", "peer", "name", veth_b, "netns", b.name])
    sides = []
    for ns, veth, n in ((a, veth_a, 1), (b, veth_b, 2)):
        ns.run(["ip", "addr", "add", f"{link_net}.{n}/24", "dev", veth])
        ns.run(["ip", "link", "set", veth, "up"])
        ifname = ns.start_wireguard_go()
        private, public = genkey()
        key_file = tmp_path / f"{ifname}.key"
        key_file.write_text(private + "\n")
        sides.append((ns, ifname, key_file, public, n))
    for (ns, ifname, key_file, _, n), (_, _, _, peer_public, m) in zip(sides, reversed(sides)):
        ns.run(["wg", "set", ifname, "private-key", str(key_file), "listen-port", "51820",
                "peer", peer_public, "allowed-ips", f"{tunnel_net}.{m}/32",
                "endpoint", f"{link_net}.{m}:51820"])
        ns.run(["ip", "addr", "add", f"{tunnel_net}.{n}/24", "dev", ifname])
        ns.run(["ip", "link", "set", ifname, "up"])
    (a, if_a, _, pub_a, _), (b, if_b, _, pub_b, _) = sides
    return {"a": a, "if_a": if_a, "pub_a": pub_a, "b": b, "if_b": if_b, "pub_b": pub_b}

@pytest.fixture
def netns(netns_factory):
    return netns_factory()


@pytest.fixture
def wg_device(netns):
    """(namespace, interface name) of a fresh wireguard-go device."""
    return netns, netns.start_wireguard_go()


@pytest.fixture
def start_agent(tmp_path):
    """start_agent(ns, args, env=None, preexec_fn=None) -> Agent; every agent is stopped at
    teardown. preexec_fn runs in the child before the agent (through `ip netns exec`) starts."""
    agents = []

    def start(ns, args, env=None, preexec_fn=None):
        agent = Agent(ns, args, env=env, tmp_path=tmp_path, preexec_fn=preexec_fn)
        agents.append(agent)
        return agent

    yield start
    for agent in agents:
        agent.stop()


def write_config(path, private_key="", listen_port=0, ip_address="", peers=()):
    doc = {"privateKey": private_key, "listenPort": listen_port, "ipAddress": ip_address,
           "peers": [{"publicKey": k, "allowedIps": list(ips)} for k, ips in peers]}
    Path(path).write_text(json.dumps(doc))
    return str(path)
