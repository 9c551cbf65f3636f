"""Configuration loading: the outbound client against local HTTP servers, and the file loader
through the real binary.

The client is driven by tools/http_probe; every server is one of the test's own on 127.0.0.1.
"""

import gzip
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import TOOLS

PROBE = TOOLS / "http_probe"
CONFIG = {"privateKey": "cHJpdmF0ZQ==", "listenPort": 51820, "ipAddress": "10.0.0.1/24",
          "peers": [{"publicKey": "cGVlcg==", "allowedIps": ["10.0.0.2/32"]}]}
CONFIG_TEXT = json.dumps(CONFIG, separators=(",", ":"))
PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
              "http_proxy", "https_proxy", "no_proxy", "all_proxy")

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason=f"{PROBE} not built")


class Server:
    """A threaded HTTP/1.1 server on loopback. `routes` maps a path prefix to a function
    (request) -> (status, headers, body); every request is recorded."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = {"method": self.command, "path": self.path,
                           "line": self.requestline, "headers": dict(self.headers.items()),
                           "body": body}
                owner.requests.append(request)
                route = max((p for p in owner.routes if self.path.startswith(p)), key=len,
                            default=None)
                status, headers, reply = (owner.routes[route](request) if route is not None
                                          else (404, {}, b"not found"))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = do_PUT = handle_any

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        # shutdown() waits for the loop's next poll, half a second by default.
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


@pytest.fixture
def proxy():
    """Another recording server standing in for a forward proxy: it answers every request."""
    s = Server()
    s.routes["http://"] = lambda r: (200, {"Content-Type": "application/json"},
                                     CONFIG_TEXT.encode())
    yield s
    s.close()


def probe(*args, env=None, timeout=30):
    full_env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    full_env.update(env or {})
    done = subprocess.run([str(PROBE), *args], capture_output=True, text=True, env=full_env,
                          timeout=timeout)
    return done.returncode, done.stdout.strip()


def json_reply(status=200, body=CONFIG_TEXT, **headers):
    return lambda r: (status, {"Content-Type": "application/json", **headers}, body.encode())


def test_any_status_with_a_configuration_body_is_taken(server):
    server.routes["/cfg"] = json_reply(500)
    code, out = probe("get", server.base + "/cfg")
    assert (code, json.loads(out)) == (0, CONFIG)


@pytest.mark.parametrize("location", [None, ""])
def test_redirect_status_without_a_location_is_an_ordinary_reply(server, location):
    headers = {} if location is None else {"Location": location}
    server.routes["/cfg"] = json_reply(302, **headers)
    code, out = probe("get", server.base + "/cfg")
    assert (code, json.loads(out)) == (0, CONFIG)


def test_html_page_is_a_syntax_error(server):
    server.routes["/cfg"] = lambda r: (200, {"Content-Type": "text/html"},
                                       b"<html><body>maintenance</body></html>")
    assert probe("get", server.base + "/cfg") == (
        1, "error: invalid character '<' looking for beginning of value")


def test_empty_body_is_unexpected_end(server):
    server.routes["/cfg"] = json_reply(204, body="")
    assert probe("get", server.base + "/cfg") == (1, "error: unexpected end of JSON input")


def test_gzip_reply_is_decoded_and_no_user_agent_of_our_own(server):
    server.routes["/cfg"] = lambda r: (200, {"Content-Encoding": "gzip"},
                                       gzip.compress(CONFIG_TEXT.encode()))
    code, out = probe("get", server.base + "/cfg")
    assert (code, json.loads(out)) == (0, CONFIG)
    headers = server.requests[0]["headers"]
    assert headers.get("Accept-Encoding") == "gzip"
    assert "User-Agent" not in headers


def test_decoded_body_over_the_size_limit_fails(server):
    # 33 MiB of zeros compress to some 33 KiB: the limit counts what the program would hold.
    bomb = gzip.compress(b"0" * (33 << 20), compresslevel=9)
    server.routes["/cfg"] = lambda r: (200, {"Content-Encoding": "gzip"}, bomb)
    url = server.base + "/cfg"
    assert probe("get", url) == (
        1, f'error: Get "{url}": response body exceeds the 32 MiB limit')


def test_redirect_chain_is_followed(server):
    for n in range(3):
        server.routes[f"/hop{n}"] = (
            lambda n: lambda r: (302 if n % 2 else 301, {"Location": f"/hop{n + 1}"}, b"moved"))(n)
    server.routes["/hop3"] = json_reply()
    code, out = probe("get", server.base + "/hop0")
    assert (code, json.loads(out)) == (0, CONFIG)
    assert [(r["method"], r["path"]) for r in server.requests] == [
        ("GET", "/hop0"), ("GET", "/hop1"), ("GET", "/hop2"), ("GET", "/hop3")]
    assert all(r["headers"].get("Accept-Encoding") == "gzip" for r in server.requests)


def test_tenth_redirect_reply_stops_the_request(server):
    def loop(request):
        n = int(request["path"].rsplit("/", 1)[1])
        return 302, {"Location": f"/loop/{n + 1}"}, b""

    server.routes["/loop/"] = loop
    assert probe("get", server.base + "/loop/0") == (
        1, f'error: Get "{server.base}/loop/10": stopped after 10 redirects')
    assert [r["path"] for r in server.requests] == [f"/loop/{n}" for n in range(10)]


@pytest.mark.parametrize("status,method,keeps_body", [
    (301, "GET", False), (302, "GET", False), (303, "GET", False),
    (307, "POST", True), (308, "POST", True)])
def test_post_redirect_method_rule(server, status, method, keeps_body):
    server.routes["/report"] = lambda r: (status, {"Location": "/final"}, b"")
    server.routes["/final"] = lambda r: (200, {}, b"ignored reply body")
    assert probe("post", server.base + "/report", '[{"publicKey":"k"}]') == (0, "200 OK")
    first, follow = server.requests
    assert (first["method"], first["body"]) == ("POST", b'[{"publicKey":"k"}]')
    assert first["headers"].get("Content-Type") == "application/json"
    assert "Expect" not in first["headers"]
    assert follow["method"] == method
    if keeps_body:
        assert follow["body"] == b'[{"publicKey":"k"}]'
        assert follow["headers"].get("Content-Type") == "application/json"
    else:
        assert follow["body"] == b""
        assert "Content-Length" not in follow["headers"]
        assert "Content-Type" not in follow["headers"]


def test_concurrent_requests_each_get_their_reply(server):
    def slow_redirect(request):
        # A short pause keeps several requests in flight at once.
        time.sleep(0.01)
        return 302, {"Location": "/cfg"}, b""

    server.routes["/start"] = slow_redirect
    server.routes["/cfg"] = json_reply()
    assert probe("get-parallel", "8", "10", server.base + "/start") == (0, "80")
    assert len(server.requests) == 160


def test_post_status_text_comes_from_the_wire(server):
    server.routes["/report"] = lambda r: (201, {}, b"x" * (1 << 20))
    assert probe("post", server.base + "/report", "[]") == (0, "201 Created")


def test_proxy_from_environment_and_loopback_bypass(server, proxy):
    proxy_url = f"http://127.0.0.1:{proxy.port}"
    # A name that must not be resolved here: only the proxy sees it.
    code, out = probe("get", "http://config.example.invalid/cfg",
                      env={"HTTP_PROXY": proxy_url, "http_proxy": "http://127.0.0.1:1"})
    assert (code, json.loads(out)) == (0, CONFIG)
    assert [r["line"] for r in proxy.requests] == [
        "GET http://config.example.invalid/cfg HTTP/1.1"]

    code, out = probe("get", "http://config.example.invalid/lower",
                      env={"HTTP_PROXY": "", "http_proxy": proxy_url})
    assert code == 0
    assert proxy.requests[-1]["line"] == "GET http://config.example.invalid/lower HTTP/1.1"

    server.routes["/cfg"] = json_reply()
    for host in ("127.0.0.1", "localhost"):
        code, out = probe("get", f"http://{host}:{server.port}/cfg",
                          env={"HTTP_PROXY": proxy_url, "NO_PROXY": ""})
        assert (code, json.loads(out)) == (0, CONFIG)
    assert len(proxy.requests) == 2
    assert [r["path"] for r in server.requests] == ["/cfg", "/cfg"]


@pytest.fixture
def silent_port():
    """A port that completes TCP handshakes (the backlog does) and never says anything."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    yield s.getsockname()[1]
    s.close()


def test_silent_server_hits_the_overall_limit(silent_port):
    url = f"http://127.0.0.1:{silent_port}/cfg"
    start = time.monotonic()
    result = probe("get", url, env={"WGKEEPER_HTTP_TIMEOUT": "2"})
    elapsed = time.monotonic() - start
    assert result == (1, f'error: Get "{url}": timed out after 2 s')
    assert 1.9 < elapsed < 5


def test_silent_tls_server_hits_the_handshake_limit(silent_port):
    url = f"https://127.0.0.1:{silent_port}/cfg"
    start = time.monotonic()
    result = probe("get", url, env={"WGKEEPER_HTTP_TIMEOUT": "30"})
    elapsed = time.monotonic() - start
    assert result == (1, f'error: Get "{url}": TLS handshake timed out after 10 s')
    assert 9.9 < elapsed < 13


def test_https_is_verified_against_the_trust_store(tmp_path):
    """A self-signed certificate is refused: neither the system roots nor an empty store trust it."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    s = Server()
    s.httpd.socket = context.wrap_socket(s.httpd.socket, server_side=True)
    s.routes["/cfg"] = json_reply()
    try:
        url = f"https://localhost:{s.port}/cfg"
        code, out = probe("get", url)
        assert code == 1 and out.startswith(f'error: Get "{url}": ')
        assert "certificate" in out
        # Trusting it through SSL_CERT_FILE works, and the host name is checked too.
        empty = tmp_path / "empty"
        empty.mkdir()
        trust = {"SSL_CERT_FILE": str(cert), "SSL_CERT_DIR": str(empty)}
        code, out = probe("get", url, env=trust)
        assert (code, json.loads(out)) == (0, CONFIG)
        url_by_ip = f"https://127.0.0.1:{s.port}/cfg"
        code, out = probe("get", url_by_ip, env=trust)
        assert code == 1 and out.startswith(f'error: Get "{url_by_ip}": ')
        # SSL_CERT_DIR: every file of the listed directories counts, hashed name or not.
        certs = tmp_path / "certs"
        certs.mkdir()
        (certs / "mine.pem").write_bytes(cert.read_bytes())
        code, out = probe("get", url, env={"SSL_CERT_FILE": str(tmp_path / "none.pem"),
                                           "SSL_CERT_DIR": f"{empty}:{certs}"})
        assert (code, json.loads(out)) == (0, CONFIG)
    finally:
        s.close()


# The real binary: the file loader's own line on standard output, then the fatal log line.


@pytest.mark.parametrize("kind", ["missing", "empty", "malformed", "directory"])
def test_binary_reports_a_bad_configuration_file(netns, start_agent, tmp_path, kind):
    path = tmp_path / "config.json"
    if kind == "empty":
        path.write_text("")
    elif kind == "malformed":
        path.write_text('{"privateKey": "k", "listenPort": "51820"}')
    elif kind == "directory":
        path.mkdir()
    want_stdout, cause = {
        "missing": ("Error opening file: ", f"open {path}: no such file or directory"),
        "empty": ("Error unmarshaling JSON: ", "unexpected end of JSON input"),
        "malformed": ("Error unmarshaling JSON: ", None),
        "directory": ("Error reading file: ", f"read {path}: is a directory"),
    }[kind]
    agent = start_agent(netns, ["--interface", "wgkcfg0", "--config", str(path)])
    assert agent.wait_exit() == 1
    stdout_lines = agent.stdout.splitlines()
    assert len(stdout_lines) == 1 and stdout_lines[0].startswith(want_stdout)
    inner = stdout_lines[0][len(want_stdout):]
    if cause is not None:
        assert inner == cause
    else:
        assert inner.startswith("json: cannot unmarshal string into ")
    assert agent.log_messages() == [f"Failed to load configuration: {inner}"]


def test_probe_file_loader_lines(tmp_path):
    """The same loader without the binary: its line on standard output, the error returned."""
    missing = tmp_path / "nope.json"
    assert probe("file", str(missing)) == (
        1, f"Error opening file: open {missing}: no such file or directory\n"
           f"error: open {missing}: no such file or directory")
    good = tmp_path / "good.json"
    good.write_text(json.dumps(CONFIG))
    code, out = probe("file", str(good))
    assert (code, json.loads(out)) == (0, CONFIG)
