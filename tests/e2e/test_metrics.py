"""The admin listener end to end: metrics, probes and service-manager notification of the real
binary serving wireguard-go devices in namespaces made here, scraped by a real Prometheus server.
"""

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from _load_util import RawConn, agent_listening, vm_rss_kib
from conftest import SOCKET_DIR, free_port, genkey, in_netns, make_tunnel, wait_for, write_config

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

TOKEN = "metrics-test-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)$")


def http_call(ns, port, method, target, body=None, headers=None):
    """(status, headers, body text) of one request made inside the namespace."""
    def call():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read().decode()
        finally:
            conn.close()
    return in_netns(ns, call)


def samples(text):
    """{'name{labels}': value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            match = SAMPLE.match(line)
            assert match, line
            out[match.group(1)] = float(match.group(2))
    return out


class Agent:
    def __init__(self, ns, ifname, start_agent, tmp_path, peers=(), env=None, preexec_fn=None):
        self.ns, self.ifname = ns, ifname
        self.port, self.metrics_port = free_port(), free_port()
        config = write_config(tmp_path / f"config-{self.port}.json", peers=peers)
        full_env = {"WGKEEPER_API_TOKEN": TOKEN,
                    "WGKEEPER_METRICS_LISTEN": f"127.0.0.1:{self.metrics_port}"}
        full_env.update(env or {})
        self.agent = start_agent(ns, ["--config", config, "--interface", ifname,
                                     "--listen", f"127.0.0.1:{self.port}"], env=full_env,
                                 preexec_fn=preexec_fn)
        wait_for(lambda: self.answers(self.port), what="the control API")

    def answers(self, port):
        try:
            http_call(self.ns, port, "GET", "/")
            return True
        except OSError:
            assert self.agent.proc.poll() is None, f"agent exited; log:\n{self.agent.stderr}"
            return False

    def api(self, method, target, body=None, token=True):
        return http_call(self.ns, self.port, method, target, body, AUTH if token else {})

    def admin(self, method, path, token=True):
        return http_call(self.ns, self.metrics_port, method, path, None, AUTH if token else {})

    def scrape(self):
        status, headers, body = self.admin("GET", "/metrics")
        assert status == 200, (status, body)
        assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
        return body


@pytest.fixture
def agent(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    return Agent(ns, ifname, start_agent, tmp_path)


@pytest.fixture
def tunnel(netns_factory, tmp_path):
    """Namespaces a and b with a tunnel between them; tunnel addresses 10.203.0.1 (a) and 10.203.0.2 (b)."""
    return make_tunnel(netns_factory, tmp_path, "mt", "10.204.0", "10.203.0")


@pytest.mark.skipif(PROMETHEUS is None or PROMTOOL is None, reason="prometheus not installed")
def test_prometheus_scrapes_the_device_counters(tunnel, start_agent, tmp_path):
    a, ifname, pub_b = tunnel["a"], tunnel["if_a"], tunnel["pub_b"]
    agent = Agent(a, ifname, start_agent, tmp_path, peers=[(pub_b, ["10.203.0.2/32"])])
    ping = a.run(["ping", "-c", "5", "-i", "0.2", "-W", "5", "10.203.0.2"], check=False)
    assert ping.returncode == 0, ping.stdout + ping.stderr

    scrape = agent.scrape()
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=scrape, capture_output=True,
                          text=True, timeout=30)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", ""), scrape
    device = a.wg_dump(ifname)
    values = samples(scrape)
    labels = f'device="{ifname}",public_key="{pub_b}"'
    assert values[f'wireguard_device_info{{device="{ifname}",public_key="{device["public_key"]}"}}'] == 1
    assert values[f'wireguard_peer_info{{{labels},allowed_ips="10.203.0.2/32",'
                  f'endpoint="10.204.0.2:51820"}}'] == 1
    assert values[f"wireguard_peer_last_handshake_seconds{{{labels}}}"] == \
        device["peers"][pub_b]["latest_handshake"] > 0
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                 "process_start_time_seconds", "process_max_fds"):
        assert values[name] > 0, name

    web_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
        "scrape_configs": [{
            "job_name": "wgkeeper",
            "authorization": {"credentials": TOKEN},
            "static_configs": [{"targets": [f"127.0.0.1:{agent.metrics_port}"]}],
        }],
    }))
    storage = tmp_path / "prometheus-data"
    server = a.popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={storage}",
                      f"--web.listen-address=127.0.0.1:{web_port}"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        want = a.wg_dump(ifname)["peers"][pub_b]["rx"]
        query = urllib.parse.urlencode(
            {"query": f'wireguard_peer_receive_bytes_total{{public_key="{pub_b}"}}'})

        def scraped_value():
            try:
                status, _, body = http_call(a, web_port, "GET", f"/api/v1/query?{query}")
            except OSError:
                return None
            result = json.loads(body)["data"]["result"] if status == 200 else []
            return result and float(result[0]["value"][1])

        assert wait_for(scraped_value, timeout=30, interval=0.25, what="a scrape") == want > 0
    finally:
        os.kill(server.pid, signal.SIGTERM)
        server.wait(10)


def test_requests_move_the_counters_and_peers_follow_the_device(agent):
    _, public = genkey()
    cases = [
        # (name, method, target, body, token, code, change)
        ("POST ok", "POST", "/peer", json.dumps({"publicKey": public, "allowedIps": ["10.9.0.2/32"]}),
         True, 201, ("add", "ok")),
        ("POST bad key", "POST", "/peer", json.dumps({"publicKey": "bad", "allowedIps": []}),
         True, 500, ("add", "error")),
        ("DELETE", "DELETE", "/peer?public_key=" + urllib.parse.quote(public), None, True, 200,
         ("remove", "ok")),
        ("404", "GET", "/nowhere", None, True, 404, None),
        ("401", "POST", "/peer", "{}", False, 401, None),
    ]
    present = False  # the peer in the scrape after the request
    for name, method, target, body, token, code, change in cases:
        before = samples(agent.scrape())
        status, _, reply = agent.api(method, target, body, token)
        assert status == code, (name, reply)
        after = samples(agent.scrape())
        moved = {k: after[k] - before.get(k, 0) for k in after
                 if k.startswith(("wgkeeper_api_", "wgkeeper_peer_changes")) and
                 after[k] != before.get(k, 0)}
        assert moved.pop(f'wgkeeper_api_request_duration_seconds_sum{{method="{method}"}}') > 0
        want = {f'wgkeeper_api_requests_total{{method="{method}",code="{code}"}}': 1,
                f'wgkeeper_api_request_duration_seconds_count{{method="{method}"}}': 1,
                f'wgkeeper_api_request_duration_seconds_bucket{{method="{method}",le="+Inf"}}': 1}
        if change:
            want[f'wgkeeper_peer_changes_total{{operation="{change[0]}",result="{change[1]}"}}'] = 1
        buckets = {k for k in moved if "_bucket" in k and 'le="+Inf"' not in k}
        assert buckets, name  # the request fell into some finite bucket too
        assert {k: v for k, v in moved.items() if k not in buckets} == want, name

        peers = {k for k in after if k.startswith("wireguard_peer_info") and public in k}
        present = {"POST ok": True, "DELETE": False}.get(name, present)
        assert bool(peers) == present, (name, peers)


def test_probes_and_routes(agent):
    rows = [
        # (method, path, token, status, body)
        ("GET", "/healthz", False, 200, "ok\n"),
        ("GET", "/readyz", False, 200, "ready\n"),
        ("HEAD", "/healthz", False, 200, ""),
        ("POST", "/healthz", False, 405, "Method not allowed\n"),
        ("GET", "/nowhere", False, 404, "404 page not found\n"),
        ("GET", "/metrics", False, 401, "Unauthorized\n"),
    ]
    for method, path, token, status, body in rows:
        assert agent.admin(method, path, token)[::2] == (status, body), (method, path)
    # The control API's port knows only /peer.
    assert agent.api("GET", "/metrics")[::2] == (404, "404 page not found\n")


def test_readyz_follows_the_device(agent):
    ns, ifname = agent.ns, agent.ifname
    assert agent.admin("GET", "/readyz")[::2] == (200, "ready\n")
    device = next(p for p in ns.procs if "wireguard-go" in p.args)

    # A device that stops answering: the probe still answers, in about its 1 s.
    device.send_signal(signal.SIGSTOP)
    try:
        start = time.monotonic()
        assert agent.admin("GET", "/readyz")[::2] == (503, "device: no answer within 1 s\n")
        assert time.monotonic() - start < 2
        assert agent.admin("GET", "/healthz")[::2] == (200, "ok\n")
    finally:
        device.send_signal(signal.SIGCONT)
    wait_for(lambda: agent.admin("GET", "/readyz")[0] == 200, what="ready again")

    device.send_signal(signal.SIGTERM)
    device.wait(10)

    status, _, body = agent.admin("GET", "/readyz")
    assert status == 503 and body.startswith("device: "), body
    errors = 'wgkeeper_device_query_errors_total'
    before = samples(agent.scrape())
    values = samples(agent.scrape())
    assert values[errors] == before[errors] + 1
    assert not [k for k in values if k.startswith("wireguard_")]
    assert "wgkeeper_build_info" in agent.scrape()

    ns.start_wireguard_go(ifname)
    assert agent.admin("GET", "/readyz")[::2] == (200, "ready\n")
    assert f'wireguard_device_info{{device="{ifname}"' in agent.scrape()


@pytest.fixture
def notify_socket(tmp_path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify.sock"
    sock.bind(str(path))
    sock.settimeout(0.05)
    yield sock, str(path)
    sock.close()


def receive_for(sock, seconds, until=None):
    """[(monotonic time, datagram text)] received within `seconds`, or until `until(text)`."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = sock.recv(4096).decode()
        except socket.timeout:
            continue
        got.append((time.monotonic(), data))
        if until and until(data):
            break
    return got


def test_notify_ready_after_listening_and_watchdog_period(wg_device, start_agent, tmp_path,
                                                          notify_socket):
    ns, ifname = wg_device
    sock, path = notify_socket
    port = free_port()
    config = write_config(tmp_path / "config.json")
    start_agent(ns, ["--config", config, "--interface", ifname, "--listen", f"127.0.0.1:{port}"],
                env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"})
    got = receive_for(sock, 10, until=lambda text: "READY=1" in text)
    assert got and "READY=1" in got[-1][1], got
    # Told ready: the port takes connections now, with no retry.
    in_netns(ns, lambda: socket.create_connection(("127.0.0.1", port), timeout=2).close())
    assert got[-1][1] == f"READY=1\nSTATUS=Serving the control API on 127.0.0.1:{port}"

    pings = [t for t, text in receive_for(sock, 1.5) if text == "WATCHDOG=1"]
    gaps = sorted(b - a for a, b in zip(pings, pings[1:]))
    assert len(pings) >= 8, pings
    assert 0.07 <= gaps[len(gaps) // 2] <= 0.15, gaps


@pytest.mark.parametrize("which", ["control", "metrics"])
def test_bind_failure_is_fatal_and_never_ready(wg_device, start_agent, tmp_path, notify_socket,
                                               which):
    ns, ifname = wg_device
    sock, path = notify_socket
    holder = in_netns(ns, lambda: socket.socket())
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    try:
        _, public = genkey()
        config = write_config(tmp_path / "config.json", peers=[(public, ["10.9.0.3/32"])])
        listen = taken if which == "control" else free_port()
        env = {"NOTIFY_SOCKET": path}
        if which == "metrics":
            env["WGKEEPER_METRICS_LISTEN"] = f"127.0.0.1:{taken}"
        agent = start_agent(ns, ["--config", config, "--interface", ifname,
                                 "--listen", f"127.0.0.1:{listen}"], env=env)
        assert agent.wait_exit() == 1
        got = [text for _, text in receive_for(sock, 0.3)]
        assert not [text for text in got if "READY=1" in text], got
        assert [text for text in got if text.startswith("STOPPING=1\n")], got
        reason = f"listen tcp 127.0.0.1:{taken}: bind: address already in use"
        if which == "metrics":
            assert agent.log_messages() == [f"Failed to start metrics listener: {reason}"]
            assert ns.wg_dump(ifname)["peers"] == {}  # the device was never touched
        else:
            assert agent.log_messages()[-1] == reason
    finally:
        holder.close()


def test_malformed_metrics_address_is_fatal(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    agent = start_agent(ns, ["--config", write_config(tmp_path / "config.json"), "--interface",
                             ifname], env={"WGKEEPER_METRICS_LISTEN": "nonsense"})
    assert agent.wait_exit() == 1
    assert agent.log_messages() == [
        "Failed to start metrics listener: listen tcp: address nonsense: missing port in address"]


def test_startup_reconciliation_is_counted(wg_device, start_agent, tmp_path):
    ns, ifname = wg_device
    _, stale = genkey()
    _, wanted = genkey()
    ns.run(["wg", "set", ifname, "peer", stale, "allowed-ips", "10.9.0.9/32"])
    agent = Agent(ns, ifname, start_agent, tmp_path, peers=[(wanted, ["10.9.0.8/32"])])
    values = samples(agent.scrape())
    assert values['wgkeeper_reconcile_peers_total{operation="add"}'] == 1
    assert values['wgkeeper_reconcile_peers_total{operation="remove"}'] == 1
    assert 0 < values["wgkeeper_reconcile_duration_seconds"] < 10


def test_idle_metrics_connections_leave_the_controller_room(wg_device, start_agent, tmp_path):
    """With 256 descriptors, 400 idle connections to the metrics listener: the control API and
    the metrics listener share one budget of connections, so the controller still gets in and
    each of its requests is answered within 100 ms."""
    ns, ifname = wg_device
    limit = (256, 256)
    agent = Agent(ns, ifname, start_agent, tmp_path,
                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1024:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    idle = []

    def closed_by_agent(s):
        try:
            return s.recv(1, socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except ConnectionResetError:
            return True

    try:
        def open_all():
            for _ in range(400):
                s = socket.create_connection(("127.0.0.1", agent.metrics_port), timeout=5)
                s.settimeout(None)
                idle.append(s)
        in_netns(ns.name, open_all)
        # Until the agent has taken them all in and made room by closing the longest idle.
        deadline = time.monotonic() + 5
        while (time.monotonic() < deadline and
               sum(map(closed_by_agent, idle)) < len(idle) - limit[0]):
            time.sleep(0.05)
        slowest = 0.0
        for i in range(20):
            started = time.monotonic()
            status, _, _ = agent.api("GET", "/peer")
            took = time.monotonic() - started
            slowest = max(slowest, took)
            assert status == 405
            assert took < 0.1, f"request {i} took {took * 1000:.0f} ms"
        print(f"idle metrics connections: {sum(map(closed_by_agent, idle))} of {len(idle)} "
              f"closed by the agent; slowest request {slowest * 1000:.1f} ms")
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert agent.agent.proc.poll() is None


def test_localhost_listeners_accept_on_both_loopbacks(wg_device, start_agent, tmp_path):
    """"localhost" is 127.0.0.1 and ::1 both, for the control API and the metrics listener: a
    controller that tries ::1 first reaches the agent, not another program on that port."""
    ns, ifname = wg_device
    port, metrics_port = free_port(), free_port()
    config = write_config(tmp_path / "config.json")
    agent = start_agent(ns, ["--config", config, "--interface", ifname,
                             "--listen", f"localhost:{port}"],
                        env={"WGKEEPER_METRICS_LISTEN": f"localhost:{metrics_port}"})
    agent.wait_log(f"Starting server on localhost:{port}")
    agent_listening(agent, ns.name, port)  # both loopbacks are bound before either serves

    def get(host, port, path):
        def call():
            conn = http.client.HTTPConnection(host, port, timeout=5)
            try:
                conn.request("GET", path)
                reply = conn.getresponse()
                return reply.status, reply.read().decode()
            finally:
                conn.close()
        return in_netns(ns, call)

    for host in ("127.0.0.1", "::1"):
        wait_for(lambda: get(host, metrics_port, "/healthz") == (200, "ok\n"),
                 what=f"/healthz on {host}")
        assert get(host, port, "/peer") == (405, "Method not allowed\n"), host
    assert agent.proc.poll() is None

def test_metrics_token_is_the_one_scrapes_need(wg_device, start_agent, tmp_path):
    """A read-only credential for scrapes: /metrics takes it and not the API's; /peer the
    reverse."""
    ns, ifname = wg_device
    scrape_token = "scrape-" + os.urandom(6).hex()
    token_file = tmp_path / "metrics-token"
    token_file.write_text(scrape_token + "\n")
    for env in [{"WGKEEPER_METRICS_TOKEN": scrape_token},
                {"WGKEEPER_METRICS_TOKEN_FILE": str(token_file)}]:
        agent = Agent(ns, ifname, start_agent, tmp_path, env=env)
        scrape = {"Authorization": f"Bearer {scrape_token}"}
        status, _, body = http_call(ns, agent.metrics_port, "GET", "/metrics", headers=scrape)
        assert status == 200 and "wgkeeper_build_info" in body
        assert agent.admin("GET", "/metrics")[::2] == (401, "Unauthorized\n")
        assert agent.admin("GET", "/metrics", token=False)[::2] == (401, "Unauthorized\n")
        assert agent.admin("GET", "/readyz", token=False)[::2] == (200, "ready\n")
        assert http_call(ns, agent.port, "DELETE", "/peer", headers=scrape)[::2] == \
            (401, "Unauthorized\n")
        assert agent.api("DELETE", "/peer")[0] == 400  # the API's token still opens /peer
        agent.agent.stop()


@pytest.mark.parametrize("env,reason", [
    ({"WGKEEPER_METRICS_TOKEN": "a", "WGKEEPER_METRICS_TOKEN_FILE": "/nonexistent"},
     "set only one of WGKEEPER_METRICS_TOKEN and WGKEEPER_METRICS_TOKEN_FILE"),
    ({"WGKEEPER_METRICS_TOKEN_FILE": "/nonexistent/token"},
     "failed to read metrics token file: open /nonexistent/token: no such file or directory"),
    ({"WGKEEPER_METRICS_TOKEN": "a b"}, "metrics token may hold only visible ASCII characters"),
], ids=["both", "missing file", "space"])
def test_a_bad_metrics_token_is_fatal(wg_device, start_agent, tmp_path, env, reason):
    ns, ifname = wg_device
    agent = start_agent(ns, ["--config", write_config(tmp_path / "config.json"),
                             "--interface", ifname], env=env)
    assert agent.wait_exit() == 1
    assert agent.log_messages() == [f"Failed to load metrics token: {reason}"]


def test_strict_readiness_needs_a_device_key(wg_device, start_agent, tmp_path):
    """With WGKEEPER_CONFIG_STRICT=1 a device without a private key is not ready; the scrape
    still shows it."""
    ns, ifname = wg_device
    private, public = genkey()
    port, metrics_port = free_port(), free_port()
    config = write_config(tmp_path / "config.json", private_key=private)
    # The device exists already, so the agent leaves it unkeyed.
    start_agent(ns, ["--config", config, "--interface", ifname, "--listen", f"127.0.0.1:{port}"],
                env={"WGKEEPER_CONFIG_STRICT": "1",
                     "WGKEEPER_METRICS_LISTEN": f"127.0.0.1:{metrics_port}"})

    def readyz():
        try:
            return http_call(ns, metrics_port, "GET", "/readyz")[::2]
        except OSError:
            return None
    wait_for(lambda: readyz() not in (None, (503, "control API: not listening\n")),
             what="the control API")
    assert readyz() == (503, "device: no private key\n")
    assert f'wireguard_device_info{{device="{ifname}",public_key=""}} 1' in \
        http_call(ns, metrics_port, "GET", "/metrics")[2]
    key_file = tmp_path / "device.key"
    key_file.write_text(private + "\n")
    ns.run(["wg", "set", ifname, "private-key", str(key_file)])
    assert readyz() == (200, "ready\n")
    assert f'wireguard_device_info{{device="{ifname}",public_key="{public}"}} 1' in \
        http_call(ns, metrics_port, "GET", "/metrics")[2]
MiB = 1024 * 1024
# Memory bounds do not hold under a sanitizer's allocator.
MEASURE_MEMORY = not os.environ.get("WGKEEPER_SANITIZER")
SCRAPE = (f"GET /metrics HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {TOKEN}\r\n\r\n").encode()
GET_PEER = (f"GET /peer HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {TOKEN}\r\n\r\n").encode()


def add_device_peers(ifname, count, block):
    """Peers added on the device directly, a thousand a request, as an operator's tool would."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(str(SOCKET_DIR / f"{ifname}.sock"))
    try:
        for start in range(0, count, 1000):
            lines = "".join(f"public_key={os.urandom(32).hex()}\n"
                            f"allowed_ip=10.{block}.{i >> 8 & 255}.{i & 255}/32\n"
                            for i in range(start, min(count, start + 1000)))
            sock.sendall(b"set=1\n" + lines.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n\n"):
                chunk = sock.recv(4096)
                assert chunk, "the device closed its socket"
                reply += chunk
            assert reply == b"errno=0\n\n", reply
    finally:
        sock.close()


# The controller's side, in a process of its own so that the test's own threads (scrapers
# reading megabytes) never delay its requests: one request every 50 ms, each on a connection of
# its own, until its standard input closes; then the slowest, the count and what was answered.
CONTROL_WATCH = r"""
import json, select, socket, sys, time
port, request = int(sys.argv[1]), sys.argv[2].encode().decode("unicode_escape").encode()
slowest, count, statuses, errors = 0.0, 0, set(), []
while not select.select([sys.stdin], [], [], 0.05)[0]:
    started = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(request)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                raise EOFError("closed")
            reply += chunk
        statuses.add(int(reply.split(b" ", 2)[1]))
        s.close()
    except (OSError, EOFError) as e:
        errors.append(repr(e))
    slowest = max(slowest, time.monotonic() - started)
    count += 1
print(json.dumps({"slowest": slowest, "count": count, "statuses": sorted(statuses),
                  "errors": errors[:3]}))
"""


class ControlWatch:
    """The controller's requests to the control API while something else goes on."""

    def __init__(self, agent):
        self.proc = agent.ns.popen(
            ["/usr/bin/python3", "-c", CONTROL_WATCH, str(agent.port),
             GET_PEER.decode().encode("unicode_escape").decode()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.slowest = float("nan")

    def stop(self):
        out, _ = self.proc.communicate("", timeout=30)
        got = json.loads(out)
        self.slowest = got["slowest"]
        assert not got["errors"], got["errors"]
        assert got["statuses"] == [405], got["statuses"]
        assert got["count"] > 10, got
        assert self.slowest < 0.1, f"a control request took {self.slowest * 1000:.0f} ms"


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def scraper_conn(agent, rcvbuf=None):
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(30)
        s.connect(("127.0.0.1", agent.metrics_port))
        return s
    return in_netns(agent.ns, make)


def read_scrape(sock):
    """The body of one reply to SCRAPE, read into one buffer."""
    head = bytearray()
    while (end := head.find(b"\r\n\r\n")) < 0:
        chunk = sock.recv(65536)
        assert chunk, "the metrics listener closed the connection"
        head += chunk
    lines = head[:end].decode("latin-1").split("\r\n")
    assert lines[0].split()[1] == "200", lines[0]
    length = next(int(line.split(":", 1)[1]) for line in lines[1:]
                  if line.lower().startswith("content-length:"))
    body = bytearray(length)
    got = head[end + 4:]
    body[:len(got)] = got
    n, view = len(got), memoryview(body)
    while n < length:
        r = sock.recv_into(view[n:])
        assert r, "the metrics listener closed the connection"
        n += r
    return body


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


BUSY_PEERS = 20000


@pytest.fixture
def busy_agent(wg_device, start_agent, tmp_path):
    """An agent whose device has 20,000 peers, scraped once; (agent, body size in bytes, idle
    VmRSS in KiB before that scrape)."""
    ns, ifname = wg_device
    a = Agent(ns, ifname, start_agent, tmp_path)
    add_device_peers(ifname, BUSY_PEERS, 60)
    time.sleep(0.5)
    idle = vm_rss_kib(a.agent.proc.pid)
    sock = scraper_conn(a)
    try:
        sock.sendall(SCRAPE)
        body = read_scrape(sock)
    finally:
        sock.close()
    assert body.count(b"\nwireguard_peer_info{") == BUSY_PEERS
    return a, len(body), idle


def test_scrapers_that_never_read_hold_two_bodies_at_most(busy_agent):
    """300 connections ask for /metrics at 20,000 peers and never read: they share the bodies
    made, each is closed at the write timeout (10 s), and the control API answers throughout."""
    a, body_bytes, idle = busy_agent
    pid = a.agent.proc.pid
    bound = idle + (2 * body_bytes + 32 * MiB) // 1024
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    watch = ControlWatch(a)
    fds_before = open_fds(pid)
    conns = []
    try:
        for i in range(300):
            # Its own receive buffer small, so that the body stays with the agent.
            s = scraper_conn(a, rcvbuf=4096)
            s.sendall(SCRAPE)
            conns.append(s)
            if MEASURE_MEMORY and i % 10 == 0:
                rss = vm_rss_kib(pid)
                assert rss < bound, f"VmRSS {idle} -> {rss} KiB after {i + 1} connections"
        # Past the write timeout (10 s from when each got its body) the agent closes every one of
        # them: waited for by its descriptors, since a loaded machine may hand bodies out late.
        deadline = time.monotonic() + 45
        # (A few more than before: the watch's and the loops' own kept connections.)
        while time.monotonic() < deadline and open_fds(pid) > fds_before + 20:
            time.sleep(0.2)
        # What the agent had sent, then the end.
        for s in conns[:5] + conns[-5:]:
            s.settimeout(2)
            got, ended = 0, False
            try:
                while chunk := s.recv(1 << 20):
                    got += len(chunk)
                ended = True
            except socket.timeout:
                pass
            except ConnectionResetError:
                ended = True
            assert ended and got < body_bytes, (
                f"connection {conns.index(s)} of {len(conns)}: still open past the write timeout "
                f"({got} bytes, ended {ended}, body {body_bytes})")
    finally:
        for s in conns:
            s.close()
        watch.stop()
    peak = vm_hwm_kib(pid)
    print(f"never-read scrapers: body {body_bytes / MiB:.1f} MiB, VmRSS idle {idle} KiB, "
          f"VmHWM {peak} KiB; control API slowest {watch.slowest * 1000:.1f} ms")
    if MEASURE_MEMORY:
        assert peak < bound, f"VmHWM {peak} KiB, bound {bound} KiB"
    assert a.scrape().count("\nwireguard_peer_info{") == BUSY_PEERS


def test_many_reading_scrapers_share_bodies(busy_agent):
    """64 scrapers that read, each scraping again at once for 5 s: every body is whole and right,
    memory stays within two bodies, and the control API answers throughout."""
    a, body_bytes, idle = busy_agent
    pid = a.agent.proc.pid
    bound = idle + (2 * body_bytes + 32 * MiB) // 1024
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    watch = ControlWatch(a)
    done, failures = [0], []
    lock = threading.Lock()
    until = time.monotonic() + 5

    def scrape_on():
        try:
            sock = scraper_conn(a)
            try:
                while time.monotonic() < until:
                    sock.sendall(SCRAPE)
                    body = read_scrape(sock)
                    peers = body.count(b"\nwireguard_peer_info{")
                    with lock:
                        done[0] += 1
                        if peers != BUSY_PEERS or not body.endswith(b"\n"):
                            failures.append(peers)
            finally:
                sock.close()
        except (OSError, AssertionError) as e:
            with lock:
                failures.append(repr(e))

    threads = [threading.Thread(target=scrape_on) for _ in range(64)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        watch.stop()
    peak = vm_hwm_kib(pid)
    print(f"reading scrapers: {done[0]} scrapes, VmRSS idle {idle} KiB, VmHWM {peak} KiB; "
          f"control API slowest {watch.slowest * 1000:.1f} ms")
    assert not failures, failures[:3]
    assert done[0] >= 64
    if MEASURE_MEMORY:
        assert peak < bound, f"VmHWM {peak} KiB, bound {bound} KiB"


def test_scrape_beside_a_stopped_device_answers_within_3s(agent):
    """wireguard-go stopped: a scrape waits for the device no longer than its 2 s budget, then
    answers without the device's families and counts the failure."""
    device = next(p for p in agent.ns.procs if "wireguard-go" in p.args)
    errors = "wgkeeper_device_query_errors_total"
    before = samples(agent.scrape())
    assert [k for k in before if k.startswith("wireguard_device_info")]
    device.send_signal(signal.SIGSTOP)
    try:
        for _ in range(2):
            started = time.monotonic()
            values = samples(agent.scrape())
            took = time.monotonic() - started
            assert took < 3, f"a scrape beside a stopped device took {took:.1f} s"
            assert not [k for k in values if k.startswith("wireguard_")]
            assert values[errors] == before[errors] + 1
            before = values
        assert agent.admin("GET", "/healthz")[::2] == (200, "ok\n")
    finally:
        device.send_signal(signal.SIGCONT)
    assert f'wireguard_device_info{{device="{agent.ifname}"' in agent.scrape()
