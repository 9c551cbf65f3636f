"""Pieces shared by the load, fault and secrets tests: namespace-bound sockets, a keep-alive raw
HTTP client that sees every reply byte, a scripted report receiver, and the agent's memory."""

import base64
import ctypes
import json
import os
import random
import socket
import threading
import time
import urllib.parse

from conftest import free_port, wait_for, write_config

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

ADDED = b'{"status":"Peer added successfully"}\n'
REMOVED = b'{"status":"Peer removed successfully"}\n'


def enter_netns(ns_name):
    """Moves the calling thread (only it) into the namespace."""
    fd = os.open(f"/var/run/netns/{ns_name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            errno = ctypes.get_errno()
            raise OSError(errno, os.strerror(errno))
    finally:
        os.close(fd)


def in_netns(ns_name, fn):
    """fn() on a short-lived thread inside the namespace; sockets it makes stay there."""
    result = {}

    def body():
        try:
            enter_netns(ns_name)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            result["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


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
    "redirect" (302 to its own path, for ever), "cut" (half a status line, then close).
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
