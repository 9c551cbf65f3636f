"""What a reload's outcome shows, and what it refuses to take for a configuration, by the real
binary against wireguard-go devices in namespaces made here: a failed reload in STATUS= and the
scrape until one succeeds; a maintenance page (503), `{}` and `null` that change nothing;
WGKEEPER_CONFIG_STRICT=1 refusing them at start; and, with restores on, a reload that applies a
changed key, port and address.

The configuration comes from an HTTP server of the test's own inside the namespace, its answer
changed between reloads; the service-manager datagrams go to a socket the test binds.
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

import pytest

from conftest import (USERSPACE_ENV, WGKEEPER_BIN, free_port, genkey, in_netns, unique_name,
                      wait_for, write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

PORT = 8080  # each test's namespace has a loopback of its own
SERVING = f"Serving the control API on 127.0.0.1:{PORT}"


class ConfigServer:
    """Serves `status` and `body` to every GET, inside the namespace."""

    def __init__(self, ns, body, status=200):
        self.status, self.body = status, body
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = owner.body.encode()
                self.send_response(owner.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = in_netns(ns, lambda: http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/config.json"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, body, status=200):
        self.status, self.body = status, body

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Notifications:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wgkn", dir="/tmp")  # sun_path holds 108 bytes
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(10)

    def wait(self, prefix):
        while True:
            try:
                state = self.sock.recv(4096).decode()
            except socket.timeout:
                raise AssertionError(f"no {prefix!r} datagram within 10 s")
            if state.startswith(prefix):
                return state

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def notify():
    n = Notifications()
    yield n
    n.close()


@pytest.fixture
def config_server(netns):
    made = []

    def make(body, status=200):
        made.append(ConfigServer(netns, body, status))
        return made[-1]

    yield make
    for s in made:
        s.close()


def document(private_key, peers, listen_port=51820, ip_address="10.70.0.1/24"):
    return json.dumps({"privateKey": private_key, "listenPort": listen_port,
                       "ipAddress": ip_address,
                       "peers": [{"publicKey": k, "allowedIps": ips} for k, ips in peers]})


def http_get(ns, port, path, headers=None):
    def ask():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", path, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.read().decode()
        finally:
            conn.close()
    return in_netns(ns, ask)


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def serve_agent(start_agent, ns, ifname, args, env, notify):
    agent = start_agent(ns, ["--interface", ifname, *args, "--listen", f"127.0.0.1:{PORT}"],
                        env={"NOTIFY_SOCKET": notify.path, **env})
    notify.wait("READY=1")
    return agent


def reload(agent, notify):
    """SIGHUP, then the datagram that ends the reload."""
    agent.proc.send_signal(signal.SIGHUP)
    notify.wait("RELOADING=1")
    return notify.wait("READY=1")


def peer_state(ns, ifname):
    return {key: sorted(p["allowed_ips"]) for key, p in ns.wg_dump(ifname)["peers"].items()}


def test_a_failed_reload_shows_in_status_and_scrape_until_one_succeeds(
        wg_device, start_agent, config_server, notify):
    ns, ifname = wg_device
    private = genkey()[0]
    kept, added = genkey()[1], genkey()[1]
    served = config_server(document(private, [(kept, ["10.71.0.1/32"])]))
    metrics = free_port()
    agent = serve_agent(start_agent, ns, ifname, ["--remoteConfig", served.url],
                        {"WGKEEPER_RELOAD_SIGNAL": "HUP",
                         "WGKEEPER_METRICS_LISTEN": f"127.0.0.1:{metrics}"}, notify)

    def scrape():
        status, body = http_get(ns, metrics, "/metrics")
        assert status == 200, body
        return samples(body)

    at_start = scrape()
    assert at_start["wgkeeper_config_last_reload_successful"] == 1
    started = at_start["wgkeeper_config_last_reload_success_timestamp_seconds"]
    assert started > 1e9

    served.serve('{"error":"maintenance"}', status=503)
    reason = f'Get "{served.url}": status 503 Service Unavailable'
    assert reload(agent, notify) == f"READY=1\nSTATUS=reload failed: {reason}"
    assert agent.log_messages()[-1] == f"Failed to reload configuration: {reason}"
    failed = scrape()
    assert failed["wgkeeper_config_last_reload_successful"] == 0
    assert failed["wgkeeper_config_last_reload_success_timestamp_seconds"] == started
    assert peer_state(ns, ifname) == {kept: ["10.71.0.1/32"]}

    # Fixed: the serving text comes back, and the reload's reconciliation is counted.
    served.serve(document(private, [(added, ["10.71.0.2/32"])]))
    assert reload(agent, notify) == f"READY=1\nSTATUS={SERVING}"
    assert peer_state(ns, ifname) == {added: ["10.71.0.2/32"]}
    done = scrape()
    assert done["wgkeeper_config_last_reload_successful"] == 1
    assert done["wgkeeper_config_last_reload_success_timestamp_seconds"] > started
    for operation in ["add", "remove"]:
        name = f'wgkeeper_reconcile_peers_total{{operation="{operation}"}}'
        assert done[name] == at_start[name] + 1, name
    assert done["wgkeeper_reconcile_duration_seconds"] != at_start["wgkeeper_reconcile_duration_seconds"]
    # A reload that succeeds after a success says nothing more.
    assert reload(agent, notify) == "READY=1"


@pytest.mark.parametrize("status,body,reason", [
    (503, '{"error":"maintenance"}', 'Get "{url}": status 503 Service Unavailable'),
    (404, document("", []), 'Get "{url}": status 404 Not Found'),
    (200, '{"error":"maintenance"}', "configuration has no privateKey"),
    (200, "{}", "configuration has no privateKey"),
    (200, '{"privateKey":"","peers":[]}', "configuration has an empty privateKey"),
    (200, "null", "configuration is null"),
], ids=["503 page", "404 with a configuration", "200 page", "{}", "empty key", "null"])
def test_a_reload_refuses_what_is_no_configuration(wg_device, start_agent, config_server, notify,
                                                   status, body, reason):
    ns, ifname = wg_device
    private = genkey()[0]
    kept = genkey()[1]
    served = config_server(document(private, [(kept, ["10.72.0.1/32"])]))
    agent = serve_agent(start_agent, ns, ifname, ["--remoteConfig", served.url],
                        {"WGKEEPER_RELOAD_SIGNAL": "HUP"}, notify)
    before = ns.wg_dump(ifname)
    messages = len(agent.log_messages())

    served.serve(body, status)
    reason = reason.format(url=served.url)
    assert reload(agent, notify) == f"READY=1\nSTATUS=reload failed: {reason}"
    assert agent.log_messages()[messages:] == [
        "Reloading configuration", f"Failed to reload configuration: {reason}"]
    assert ns.wg_dump(ifname) == before
    assert agent.stdout == ""


def test_without_a_key_in_force_a_reload_takes_a_document_without_one(
        wg_device, start_agent, config_server, notify):
    """As before: an agent whose configuration never had a key takes `{}` for an empty one,
    unless WGKEEPER_CONFIG_STRICT=1."""
    ns, ifname = wg_device
    kept = genkey()[1]
    for strict in [False, True]:
        ns.run(["wg", "set", ifname, "peer", kept, "allowed-ips", "10.73.0.1/32"])
        env = {"WGKEEPER_RELOAD_SIGNAL": "HUP"}
        if strict:
            env["WGKEEPER_CONFIG_STRICT"] = "1"
        served = config_server(document(genkey()[0] if strict else "", [(kept, ["10.73.0.1/32"])]))
        agent = serve_agent(start_agent, ns, ifname, ["--remoteConfig", served.url], env, notify)
        served.serve("{}")
        if strict:
            assert reload(agent, notify) == \
                "READY=1\nSTATUS=reload failed: configuration has no privateKey"
            assert peer_state(ns, ifname) == {kept: ["10.73.0.1/32"]}
        else:
            assert reload(agent, notify) == "READY=1"
            assert peer_state(ns, ifname) == {}
        agent.stop()


@pytest.mark.parametrize("status,body,reason", [
    (503, '{"error":"maintenance"}', 'Get "{url}": status 503 Service Unavailable'),
    (200, '{"error":"maintenance"}', "configuration has no privateKey"),
    (200, "null", "configuration is null"),
], ids=["503 page", "200 page", "null"])
def test_strict_start_refuses_what_is_no_configuration(wg_device, start_agent, config_server,
                                                       status, body, reason):
    ns, ifname = wg_device
    kept = genkey()[1]
    ns.run(["wg", "set", ifname, "peer", kept, "allowed-ips", "10.74.0.1/32"])
    before = ns.wg_dump(ifname)
    served = config_server(body, status)
    agent = start_agent(ns, ["--interface", ifname, "--remoteConfig", served.url],
                        env={"WGKEEPER_CONFIG_STRICT": "1"})
    assert agent.wait_exit() == 1
    assert agent.log_messages() == [
        "Failed to load configuration: " + reason.format(url=served.url)]
    assert ns.wg_dump(ifname) == before


def test_unstrict_start_keeps_the_old_rule_and_strict_files_too(wg_device, start_agent,
                                                               config_server, tmp_path):
    ns, ifname = wg_device
    kept = genkey()[1]
    ns.run(["wg", "set", ifname, "peer", kept, "allowed-ips", "10.75.0.1/32"])
    # A file without a key, strictly: refused before the device is touched.
    config = write_config(tmp_path / "config.json", peers=[(genkey()[1], ["10.75.0.2/32"])])
    refused = start_agent(ns, ["--interface", ifname, "--config", config, "--listen", ":0"],
                          env={"WGKEEPER_CONFIG_STRICT": "1"})
    assert refused.wait_exit() == 1
    assert refused.log_messages() == [
        "Failed to load configuration: configuration has an empty privateKey"]
    assert peer_state(ns, ifname) == {kept: ["10.75.0.1/32"]}

    bad = start_agent(ns, ["--interface", ifname, "--config", config],
                      env={"WGKEEPER_CONFIG_STRICT": "yes"})
    assert bad.wait_exit() == 1
    assert bad.log_messages() == [
        'Invalid configuration setting: WGKEEPER_CONFIG_STRICT must be 1, not "yes"']

    # Without the variable, whatever reads as a configuration is one, the maintenance page too.
    served = config_server('{"error":"maintenance"}', 503)
    agent = start_agent(ns, ["--interface", ifname, "--remoteConfig", served.url,
                             "--listen", f"127.0.0.1:{PORT}"])
    agent.wait_log("Starting server on")
    assert f"Peer {kept} removed successfully" in agent.log_messages()
    assert peer_state(ns, ifname) == {}


def test_with_restores_a_reload_applies_key_port_and_address(netns, start_agent, tmp_path,
                                                             notify):
    ns = netns
    ifname = unique_name("wgr")
    ns.interfaces.append(ifname)
    first, second = genkey(), genkey()
    peer = genkey()[1]
    config = tmp_path / "config.json"
    write_config(config, private_key=first[0], listen_port=51820, ip_address="10.76.0.1/24",
                 peers=[(peer, ["10.77.0.1/32"])])
    agent = serve_agent(start_agent, ns, ifname, ["--config", str(config)],
                        {"WGKEEPER_RELOAD_SIGNAL": "HUP", "WGKEEPER_RESTORE": "1",
                         **USERSPACE_ENV}, notify)
    assert ns.wg_dump(ifname)["public_key"] == first[1]

    write_config(config, private_key=second[0], listen_port=51821, ip_address="10.78.0.1/16",
                 peers=[(peer, ["10.77.0.1/32"])])
    messages = len(agent.log_messages())
    assert reload(agent, notify) == "READY=1"
    device = ns.wg_dump(ifname)
    assert (device["public_key"], device["listen_port"]) == (second[1], 51821)
    addresses = [(a["local"], a["prefixlen"]) for a in ns.addresses(ifname)[0]["addr_info"]
                 if a["family"] == "inet"]
    assert addresses == [("10.78.0.1", 16)]
    assert agent.log_messages()[messages:] == [
        "Reloading configuration",
        f"Updated private key of interface {ifname}",
        f"Updated listen port of interface {ifname} to 51821",
        f"Assigned IP address 10.78.0.1/16 to interface {ifname}",
    ]
    assert device["peers"].keys() == {peer}

    # The keeper takes them for the desired state: nothing to restore, now or at its next look.
    ns.run(["ip", "link", "set", ifname, "down"])
    agent.wait_log(f"Restored WireGuard interface {ifname} with 1 peers")
    device = ns.wg_dump(ifname)
    assert (device["public_key"], device["listen_port"]) == (second[1], 51821)
    assert [m for m in agent.log_messages() if m.startswith("Restoring")] == [
        f"Restoring WireGuard interface {ifname}: link down"]
