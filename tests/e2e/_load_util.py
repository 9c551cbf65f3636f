"""Pieces shared by the load, fault and secrets tests: namespace-bound sockets, a keep-alive raw
HTTP client that sees every reply byte, a scripted report receiver, and the agent's memory."""

import base64
import ipaddress
import json
import os
import random
import socket
import threading
import time
import urllib.parse

from conftest import enter_netns, free_port, in_netns, wait_for, write_config


ADDED = b'{"status":"Peer added successfully"}\n'
REMOVED = b'{"status":"Peer removed successfully"}\n'




def random_key():
    """Any 32 bytes serve as a peer's public key."""
    return base64.b64encode(os.urandom(32)).decode()


def add_request(key, ips=(), extra_headers=""):
    body = json.dumps({"publicKey": key, "allowedIps": list(ips)}).encode()
    return (b"POST /peer HTTP/1.1\r\nHost: agent\r\n%sContent-Length: %d\r\n\r\n"
            % (extra_headers.encode(), len(body))) + body


def remove_request(key, extra_headers=""):
    target = "/peer?public_key=" + urllib.parse.quote(key, safe="")
    return f"DELETE {target} HTTP/1.1\r\nHost: agent\r\n{extra_headers}\r\n".encode()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body!r})"


class RawConn:
    """A keep-alive client connection made in the calling thread's namespace (or in `ns_name`)."""

    def __init__(self, port, ns_name=None, timeout=10.0):
        make = lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock = in_netns(ns_name, make) if ns_name else make()
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the agent")
        self.buf += chunk

    def read_reply(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                break
            self._fill()
        head, self.buf = self.buf[:end], self.buf[end + 4:]
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            name, value = line.split(b":", 1)
            headers[name.strip().lower().decode()] = value.strip().decode()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Reply(status, headers, body)

    def exchange(self, data):
        self.send(data)
        return self.read_reply()

    def closed_by_peer(self):
        """True once the agent closed the connection; False if it stays open past the timeout."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def agent_listening(agent, ns_name, port):
    def listening():
        try:
            RawConn(port, ns_name, timeout=0.5).close()
            return True
        except OSError:
            assert agent.proc.poll() is None, f"agent exited; log:\n{agent.stderr}"
            return False

    wait_for(listening, what="the agent to listen")


def start_serving_agent(start_agent, ns, ifname, tmp_path, extra_args=(), env=None):
    """The agent on an existing interface, listening on the namespace's loopback; (agent, port)."""
    port = free_port()
    config = write_config(tmp_path / f"config-{port}.json")
    agent = start_agent(ns, ["--config", config, "--interface", ifname,
                             "--listen", f"127.0.0.1:{port}", *extra_args], env=env)
    agent.wait_log("Starting server on")
    agent_listening(agent, ns.name, port)
    return agent, port


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


class ScriptedReceiver:
    """A report receiver on 127.0.0.1:PORT inside a namespace whose answer is set by `mode`:
    "refuse" (nothing listens), "ok" (200), "silent" (reads the request, never answers),
    "redirect" (302 to its own path, for ever), "cut" (half a status line, then close),
    "trickle" (a 200 whose header comes a byte at a time, over some 20 s), "cut-body" (a 200
    whose body stops short), "stalled-body" (a 200 whose body stops coming).
    Every request it reads is kept as (method, path, body)."""

    def __init__(self, ns_name, path="/report"):
        self.ns_name = ns_name
        self.port = free_port()
        self.path = path
        self.url = f"http://127.0.0.1:{self.port}{path}"
        self.mode = "refuse"
        self.requests = []
        self.lock = threading.Lock()
        self.listener = None
        self.held = []
        self.stopped = False
        self.thread = None

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode
        if mode == "refuse":
            self._close_listener()
        elif self.listener is None:
            def make():
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", self.port))
                s.listen(64)
                return s
            self.listener = in_netns(self.ns_name, make)
            self.thread = threading.Thread(target=self._accept, args=(self.listener,), daemon=True)
            self.thread.start()

    def _close_listener(self):
        if self.listener is not None:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None

    def _accept(self, listener):
        while not self.stopped:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {k.strip().lower(): v.strip()
                           for k, v in (line.split(":", 1) for line in lines[1:])}
                length = int(headers.get("content-length", "0"))
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                with self.lock:
                    mode = self.mode
                    self.requests.append((method, target, body))
                if mode == "silent":
                    self.held.append(conn)
                    conn = None
                    return
                if mode == "trickle":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: ")
                    for _ in range(80):
                        if self.stopped:
                            return
                        time.sleep(0.25)
                        conn.sendall(b"a")
                    conn.sendall(b"\r\nContent-Length: 0\r\n\r\n")
                    continue
                if mode in ("cut-body", "stalled-body"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")
                    if mode == "stalled-body":
                        self.held.append(conn)
                        conn = None
                    return
                if mode == "cut":
                    conn.sendall(b"HTTP/1.1 200 O")
                    return
                if mode == "redirect":
                    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                                 % self.path.encode())
                    continue
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            return
        finally:
            if conn is not None:
                conn.close()

    def taken(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.stopped = True
        self._close_listener()
        for conn in self.held:
            conn.close()


def partition_keys(keys, owners):
    """Each key belongs to exactly one owner, so its requests are answered in a known order."""
    return [keys[i::owners] for i in range(owners)]


def network_pool(i):
    """Key i's own networks; the second has host bits set and stands for 10.A.B.64/26. Pools of
    different keys never overlap, since WireGuard gives a network to the peer that claimed it last."""
    a, b = 64 + i // 256, i % 256
    return [f"10.{a}.{b}.0/26", f"10.{a}.{b}.77/26", f"10.{a}.{b}.128/25", f"fd64:{i:x}::/64"]


def networks(texts):
    return frozenset(ipaddress.ip_network(t, strict=False) for t in texts)


def device_state(ns, ifname):
    """{key: frozenset of networks} as the device holds them."""
    return {key: networks(peer["allowed_ips"]) for key, peer in ns.wg_dump(ifname)["peers"].items()}


def state_difference(expected, got):
    """(missing, extra, wrong): all empty when the device holds exactly what was expected."""
    missing = {k: v for k, v in expected.items() if k not in got}
    extra = {k: v for k, v in got.items() if k not in expected}
    wrong = {k: (got[k], v) for k, v in expected.items() if k in got and got[k] != v}
    return missing, extra, wrong


class ChangeWorker(threading.Thread):
    """One keep-alive connection sending additions and removals of the keys it alone owns, one
    request after another, until `count` requests were sent or `stop` is set.

    Replies other than the API's own go to `bad`. With `failures_allowed`, a 500 whose text is the
    change's own failure ("failed to add peer: ...") is taken as a refused change. `expected`
    follows the acknowledged changes; `applied_since(t)` replays only those sent after t."""

    def __init__(self, ns_name, port, keys, pools, count, seed, stop=None, failures_allowed=False,
                 keep_log=False):
        super().__init__(daemon=True)
        self.ns_name, self.port, self.keys, self.pools = ns_name, port, keys, pools
        self.count, self.rng, self.stop = count, random.Random(seed), stop
        self.failures_allowed, self.keep_log = failures_allowed, keep_log
        self.expected = {}  # key -> frozenset of networks, for keys that should be present
        self.adds = self.removes = self.refused = 0
        self.failure_texts = set()
        self.bad = []  # (request, reply or exception) for every answer the API should not give
        self.log = []  # (sent at, key, networks or None for a removal), acknowledged ones only
        self.last_answered = 0.0  # when the latest answered request was sent
        self.sent = 0
        self.slowest = 0.0

    def run(self):
        try:
            enter_netns(self.ns_name)
            conn = RawConn(self.port, timeout=30.0)
        except BaseException as e:
            self.bad.append(("connect", repr(e)))
            return
        try:
            while self.sent < self.count and not (self.stop and self.stop.is_set()):
                self._one(conn)
                if len(self.bad) > 20:
                    return
        except BaseException as e:  # a broken connection: this worker's keys are unknown now
            self.bad.append(("connection", repr(e)))
        finally:
            conn.close()

    def _one(self, conn):
        key = self.rng.choice(self.keys)
        if self.rng.random() < 0.6:
            ips = self.rng.sample(self.pools[key], self.rng.randint(0, 2))
            request, want, prefix = add_request(key, ips), (201, ADDED), b"failed to add peer: "
        else:
            ips = None
            request, want, prefix = remove_request(key), (200, REMOVED), b"failed to remove peer: "
        started = time.monotonic()
        self.sent += 1
        reply = conn.exchange(request)
        self.slowest = max(self.slowest, time.monotonic() - started)
        self.last_answered = started
        if reply.headers.get("connection") == "close":
            self.bad.append((request, reply))
        elif ((reply.status, reply.body) == want and
              reply.headers.get("content-length") == str(len(want[1])) and
              reply.headers.get("content-type") == "text/plain; charset=utf-8"):
            if ips is None:
                self.expected.pop(key, None)
                self.removes += 1
            else:
                self.expected[key] = self.expected.get(key, frozenset()) | networks(ips)
                self.adds += 1
            if self.keep_log:
                self.log.append((started, key, None if ips is None else networks(ips)))
        elif (self.failures_allowed and reply.status == 500 and reply.body.startswith(prefix) and
              reply.body.endswith(b"\n") and
              reply.headers.get("content-type") == "text/plain; charset=utf-8"):
            self.refused += 1
            self.failure_texts.add(reply.body.decode())
        else:
            self.bad.append((request, reply))

    def applied_since(self, since):
        state = {}
        for at, key, nets in self.log:
            if at <= since:
                continue
            if nets is None:
                state.pop(key, None)
            else:
                state[key] = state.get(key, frozenset()) | nets
        return state
