"""Reloading on SIGHUP (WGKEEPER_RELOAD_SIGNAL=HUP) by the real binary against wireguard-go
devices: the configuration read again and the peers reconciled as at startup, a broken file that
changes nothing, reloads one at a time while the API keeps answering, and SIGHUP without the
variable ending the process as before.

The agent's service-manager datagrams go to a socket the test binds (NOTIFY_SOCKET); RELOADING=1
and the READY=1 after it tell the test when a reload began and ended.
"""

import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
from urllib.parse import quote

import pytest

from conftest import WGKEEPER_BIN, enter_netns, genkey, in_netns, unique_name, wait_for, write_config

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

PORT = 8080  # each test's namespace has a loopback of its own
RELOAD_ENV = {"WGKEEPER_RELOAD_SIGNAL": "HUP"}
ADDED = '{"status":"Peer added successfully"}\n'
REMOVED = '{"status":"Peer removed successfully"}\n'


class Notifications:
    """A datagram socket standing in for the service manager."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wgkn", dir="/tmp")  # sun_path holds 108 bytes
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(10)
        self.seen = []

    def next(self):
        try:
            state = self.sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError(f"no datagram within 10 s after {self.seen}")
        self.seen.append(state)
        return state

    def wait(self, prefix):
        while not (state := self.next()).startswith(prefix):
            pass
        return state

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def notify():
    n = Notifications()
    yield n
    n.close()


def start(start_agent, ns, ifname, args, env, notify=None):
    env = dict(env)
    if notify is not None:
        env["NOTIFY_SOCKET"] = notify.path
    agent = start_agent(ns, ["--interface", ifname, *args, "--listen", f"127.0.0.1:{PORT}"], env=env)
    agent.wait_log("Starting server on")
    wait_for(lambda: call(ns, "GET", "/peer")[0] == 405, what="the agent to serve")
    if notify is not None:
        notify.wait("READY=1")
    return agent


def call(ns, method, target, body=None):
    """(status, body text) of one request to the agent in the namespace; (0, error) when refused."""

    def ask():
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        try:
            conn.request(method, target, body=body)
            reply = conn.getresponse()
            return reply.status, reply.read().decode()
        except ConnectionRefusedError as e:
            return 0, str(e)
        finally:
            conn.close()

    return in_netns(ns, ask)


def reload(agent, notify):
    """Sends SIGHUP and waits for the reload to end."""
    agent.proc.send_signal(signal.SIGHUP)
    assert notify.wait("RELOADING=1").startswith("RELOADING=1\nMONOTONIC_USEC=")
    notify.wait("READY=1")


def set_peers(ns, ifname, peers):
    for key, networks in peers:
        ns.run(["wg", "set", ifname, "peer", key, "allowed-ips", ",".join(networks)])


def peer_state(ns, ifname):
    return {key: sorted(p["allowed_ips"]) for key, p in ns.wg_dump(ifname)["peers"].items()}


def lines_after(agent, marker, until=None):
    messages = agent.log_messages()
    rest = messages[len(messages) - messages[::-1].index(marker):]
    return rest[:rest.index(until)] if until else rest


def test_reload_reconciles_as_startup_does(netns_factory, start_agent, tmp_path, notify):
    ns = netns_factory()
    ifname = ns.start_wireguard_go()
    keys = [genkey()[1] for _ in range(6)]
    config = tmp_path / "config.json"
    write_config(config, peers=[(keys[0], ["10.0.0.1/32"]), (keys[1], ["10.0.1.0/24"]),
                                (keys[2], ["10.0.2.0/24"])])
    agent = start(start_agent, ns, ifname, ["--config", str(config)], RELOAD_ENV, notify)
    set_peers(ns, ifname, [(keys[3], ["10.0.3.0/24"])])  # added through the API, not in the file
    before = peer_state(ns, ifname)

    # Peers removed (1, 3), kept with their own networks (0), added (4, 5).
    write_config(config, private_key=genkey()[0], listen_port=1, ip_address="10.9.9.9/24", peers=[
        (keys[0], ["10.0.0.9/32"]), (keys[4], ["10.0.4.0/24", "fd00::4/128"]),
        (keys[5], ["10.0.5.0/24"])])
    device_before = ns.wg_dump(ifname)
    reload(agent, notify)

    # The same file and device state met by a fresh agent at startup.
    twin_ns = netns_factory()
    twin = twin_ns.start_wireguard_go()
    set_peers(twin_ns, twin, sorted(before.items()))
    twin_agent = start(start_agent, twin_ns, twin, ["--config", str(config)], {})

    assert peer_state(ns, ifname) == peer_state(twin_ns, twin)
    assert peer_state(ns, ifname) == {keys[0]: ["10.0.0.1/32"],
                                      keys[4]: ["10.0.4.0/24", "fd00::4/128"],
                                      keys[5]: ["10.0.5.0/24"]}
    reloaded = lines_after(agent, "Reloading configuration")
    at_start = lines_after(twin_agent, f"WireGuard interface {twin} already exists",
                           until=f"Starting server on 127.0.0.1:{PORT}")
    assert sorted(reloaded) == sorted(at_start) and len(reloaded) == 5, (reloaded, at_start)
    # Key, port and address are left as they are.
    device_after = ns.wg_dump(ifname)
    for field in ["private_key", "listen_port"]:
        assert device_after[field] == device_before[field]
    assert not [a for a in ns.addresses(ifname)[0]["addr_info"] if a["local"] == "10.9.9.9"]
    assert call(ns, "GET", "/peer")[0] == 405


@pytest.mark.parametrize("breakage", ["malformed", "missing"])
def test_broken_configuration_changes_nothing(wg_device, start_agent, tmp_path, notify, breakage):
    ns, ifname = wg_device
    key = genkey()[1]
    config = tmp_path / "config.json"
    write_config(config, peers=[(key, ["10.0.0.1/32"])])
    agent = start(start_agent, ns, ifname, ["--config", str(config)], RELOAD_ENV, notify)
    before = ns.wg_dump(ifname)
    stdout_before = agent.stdout
    if breakage == "malformed":
        config.write_text('{"peers": [')
    else:
        config.unlink()

    reload(agent, notify)
    assert ns.wg_dump(ifname) == before
    # The loader's words, as a start with the same file gives them (on another interface name,
    # since the running agent holds this one).
    refused = start_agent(
        ns, ["--interface", unique_name("wgr"), "--config", str(config), "--listen", ":0"]
    )
    assert refused.wait_exit() == 1
    failed = refused.log_messages()[-1]
    assert failed.startswith("Failed to load configuration: ")
    assert lines_after(agent, "Reloading configuration") == [
        failed.replace("Failed to load", "Failed to reload", 1)]
    assert agent.stdout[len(stdout_before):] == refused.stdout
    assert call(ns, "POST", "/peer", json.dumps({"publicKey": genkey()[1]}))[0] == 201
    assert agent.proc.poll() is None


def test_without_the_variable_sighup_ends_the_agent(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    config = write_config(tmp_path / "config.json")
    agent = start(start_agent, ns, ifname, ["--config", config], {})
    messages = agent.log_messages()
    agent.proc.send_signal(signal.SIGHUP)
    assert agent.wait_exit() == -signal.SIGHUP
    assert agent.log_messages() == messages


@pytest.mark.parametrize("value", ["USR1", "hup", "1"])
def test_unknown_reload_signal_is_fatal(wg_device, start_agent, tmp_path, value):
    ns, ifname = wg_device
    config = write_config(tmp_path / "config.json", peers=[(genkey()[1], ["10.0.0.1/32"])])
    agent = start_agent(ns, ["--interface", ifname, "--config", config],
                        env={"WGKEEPER_RELOAD_SIGNAL": value})
    assert agent.wait_exit() == 1
    assert agent.log_messages() == [
        f'Invalid reload setting: WGKEEPER_RELOAD_SIGNAL must be HUP, not "{value}"']
    assert ns.wg_dump(ifname)["peers"] == {}


class HeldConfigServer:
    """Serves the configuration over HTTP inside the namespace, each reply held until released."""

    def __init__(self, ns, document):
        self.document = document
        self.requests = threading.Semaphore(0)
        self.release = threading.Semaphore(0)
        self.hold = False
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.requests.release()
                if owner.hold:
                    owner.release.acquire(timeout=20)
                body = owner.document.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = in_netns(ns, lambda: http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/config.json"
        # shutdown() waits for the loop's next poll, half a second by default.
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                         daemon=True).start()

    def wait_request(self):
        assert self.requests.acquire(timeout=10), "the agent did not fetch its configuration"

    def close(self):
        self.hold = False
        self.release.release()
        self.server.shutdown()
        self.server.server_close()


def test_reloads_never_overlap_and_the_api_answers_meanwhile(wg_device, start_agent, notify):
    ns, ifname = wg_device
    first, second = genkey()[1], genkey()[1]
    served = HeldConfigServer(ns, json.dumps({"peers": [{"publicKey": first, "allowedIps": []}]}))
    try:
        agent = start(start_agent, ns, ifname, ["--remoteConfig", served.url], RELOAD_ENV, notify)
        served.wait_request()
        served.hold = True
        served.document = json.dumps({"peers": [{"publicKey": second, "allowedIps": []}]})

        agent.proc.send_signal(signal.SIGHUP)
        served.wait_request()  # the reload is now waiting for its reply
        agent.proc.send_signal(signal.SIGHUP)
        agent.proc.send_signal(signal.SIGHUP)
        for _ in range(3):
            assert call(ns, "DELETE", "/peer?public_key=" + quote(first, safe="")) == (200, REMOVED)
        time.sleep(0.3)
        assert not served.requests.acquire(timeout=0), "a second reload overlapped the first"
        served.release.release()
        served.wait_request()  # both signals sent meanwhile: one more reload
        served.release.release()
        notify.wait("READY=1")
        notify.wait("READY=1")
        time.sleep(0.3)
        assert not served.requests.acquire(timeout=0), "more than one reload followed"
        assert agent.log_messages().count("Reloading configuration") == 2
        assert peer_state(ns, ifname) == {second: []}
    finally:
        served.close()


def test_api_requests_during_five_reloads(wg_device, start_agent, tmp_path, notify):
    ns, ifname = wg_device
    config = tmp_path / "config.json"
    # Two files of 300 peers each, swapped at every reload, so that each reload has work to do.
    sets = [[(genkey()[1], [f"10.{i}.{j // 100}.{j % 100}/32"]) for j in range(300)] for i in range(2)]
    write_config(config, peers=sets[0])
    agent = start(start_agent, ns, ifname, ["--config", str(config)], RELOAD_ENV, notify)
    api_key = genkey()[1]
    replies = []
    done = threading.Event()

    def requests():
        enter_netns(ns)
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        body = json.dumps({"publicKey": api_key, "allowedIps": ["10.200.0.1/32"]})
        while len(replies) < 200 or not done.is_set():
            if len(replies) % 2 == 0:
                conn.request("POST", "/peer", body=body)
            else:
                conn.request("DELETE", "/peer?public_key=" + quote(api_key, safe=""))
            reply = conn.getresponse()
            replies.append((reply.status, reply.read().decode()))
            if len(replies) > 20000:
                break
        conn.close()

    worker = threading.Thread(target=requests)
    worker.start()
    try:
        for n in range(5):
            write_config(config, peers=sets[(n + 1) % 2])
            reload(agent, notify)
    finally:
        done.set()
        worker.join(60)
    assert len(replies) >= 200
    expected = [(201, ADDED), (200, REMOVED)]
    wrong = [(i, r) for i, r in enumerate(replies) if r != expected[i % 2]]
    assert not wrong, wrong[:5]
    assert agent.log_messages().count("Reloading configuration") == 5
    assert [m for m in agent.log_messages() if "Failed" in m] == []
    assert set(peer_state(ns, ifname)) - {api_key} == {key for key, _ in sets[1]}
