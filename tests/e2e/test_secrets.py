"""Nothing the agent prints or answers gives away its secrets: the interface's private key (as
base64 or hex), the API token, or a password in the report URL.

One full run makes a fresh interface from a configuration holding the private key, changes peers,
reports, and meets bad input built from the secrets themselves; further runs stop on bad private
keys. Everything written to standard output and error, and every reply, is searched for any
16-character piece of each secret, so a partial echo is caught as well as a whole one.
"""

import base64
import json
import os
import shutil
import urllib.parse

import pytest

from _load_util import RawConn, ScriptedReceiver, agent_listening, random_key
from conftest import (USERSPACE_ENV, WGKEEPER_BIN, free_port, genkey, unique_name, wait_for,
                      write_config)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(not WGKEEPER_BIN.exists(), reason=f"{WGKEEPER_BIN} not built"),
    pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed"),
]

PIECE = 16


def secret_forms(priv, token, url_password):
    raw = base64.b64decode(priv)
    return {
        "private key (base64)": priv.rstrip("="),
        "private key (hex)": raw.hex(),
        "private key (HEX)": raw.hex().upper(),
        "private key (URL-encoded)": urllib.parse.quote(priv, safe=""),
        "API token": token,
        "report URL password": url_password,
    }


def leaks(text, forms):
    """The secrets of which some PIECE-long run appears in text."""
    found = []
    for name, secret in forms.items():
        if any(secret[i:i + PIECE] in text for i in range(len(secret) - PIECE + 1)):
            found.append(name)
    return found


def ask(port, ns_name, request):
    conn = RawConn(port, ns_name)
    try:
        conn.send(request)
        reply = conn.read_reply()
        raw = conn.buf
        return reply, raw
    finally:
        conn.close()


def request(method, target, body=b"", authorization=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: agent", "Connection: close"]
    if authorization is not None:
        lines.append(f"Authorization: {authorization}")
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def test_leak_search_finds_pieces():
    priv, _ = genkey()
    # "~" and "!" occur in no form of a key, so no random key can make these runs match.
    forms = secret_forms(priv, "~" * 40, "!" * 20)
    raw = base64.b64decode(priv)
    assert "private key (base64)" in leaks("x" + priv[5:5 + PIECE] + "x", forms)
    assert leaks(raw.hex()[30:30 + PIECE], forms) == ["private key (hex)"]
    assert leaks("~" * PIECE, forms) == ["API token"]
    assert leaks(priv[5:5 + PIECE - 1] + "~" * (PIECE - 1), forms) == []


def test_nothing_printed_or_answered_holds_a_secret(netns, start_agent, tmp_path, capsys):
    ns = netns
    ifname = unique_name("wgs")
    ns.interfaces.append(ifname)  # teardown removes its socket
    priv, pub = genkey()
    token = base64.urlsafe_b64encode(os.urandom(24)).decode()
    url_password = base64.urlsafe_b64encode(os.urandom(18)).decode()
    forms = secret_forms(priv, token, url_password)
    raw_priv = base64.b64decode(priv)

    _, peer = genkey()
    config = write_config(tmp_path / "c.json", private_key=priv, listen_port=free_port(),
                          ip_address="10.77.0.1/24",
                          peers=[(peer, ["10.77.0.2/32"]),
                                 # A peer key spoilt from the private key stops reconciliation.
                                 (priv[:-2] + "#=", ["10.77.0.3/32"])])
    receiver = ScriptedReceiver(ns.name)
    receiver.set_mode("redirect")
    report_url = f"http://reporter:{url_password}@127.0.0.1:{receiver.port}{receiver.path}"
    port = free_port()
    env = dict(USERSPACE_ENV, WGKEEPER_API_TOKEN=token, WGKEEPER_HTTP_TIMEOUT="2")
    seen = []
    try:
        agent = start_agent(ns, ["--config", config, "--interface", ifname,
                                 "--listen", f"127.0.0.1:{port}",
                                 "--reportBandwidthTo", report_url], env=env)
        agent.wait_log("Starting server on", timeout=20)
        agent_listening(agent, ns.name, port)
        dump = ns.wg_dump(ifname)
        assert (dump["private_key"], dump["public_key"]) == (priv, pub)

        bearer = f"Bearer {token}"
        newcomer = random_key()
        cases = [
            # (request, status)
            (request("POST", "/peer", json.dumps(
                {"publicKey": newcomer, "allowedIps": ["10.77.0.4/32"]}).encode(), bearer), 201),
            (request("POST", "/peer", json.dumps(
                {"publicKey": priv + "junk", "allowedIps": []}).encode(), bearer), 500),
            (request("POST", "/peer", json.dumps(
                {"publicKey": priv[:20] + "*" + priv[21:]}).encode(), bearer), 500),
            (request("POST", "/peer", json.dumps(
                {"publicKey": raw_priv.hex()}).encode(), bearer), 500),
            (request("POST", "/peer", b'{"publicKey": ' + priv.encode() + b"}", bearer), 400),
            (request("POST", "/peer", b'{"publicKey": "' + priv.encode(), bearer), 400),
            (request("DELETE", "/peer?public_key=" + urllib.parse.quote(priv + "garbage", safe=""),
                     authorization=bearer), 500),
            (request("DELETE", "/peer?public_key=" + urllib.parse.quote(priv.rstrip("="), safe=""),
                     authorization=bearer), 500),
            (request("DELETE", "/peer?public_key=%zz" + raw_priv.hex(), authorization=bearer),
             400),
            (request("DELETE", "/peer?public_key=" + urllib.parse.quote(newcomer, safe=""),
                     authorization=bearer), 200),
            (request("POST", "/peer", b"{}", f"Bearer {token[:-1]}"), 401),
            (request("POST", "/peer", b"{}", f"Bearer {token}x"), 401),
            (request("DELETE", "/peer?public_key=x", authorization=f"bearer  {token[1:]}"), 401),
            (request("POST", "/peer", b"{}", "Basic " + base64.b64encode(
                f"agent:{token}".encode()).decode()), 401),
            (request("POST", "/peer", b"{}"), 401),
        ]
        for raw_request, status in cases:
            reply, rest = ask(port, ns.name, raw_request)
            assert reply.status == status, (raw_request[:80], reply)
            seen.append(repr(reply) + repr(rest))
        assert set(ns.wg_dump(ifname)["peers"]) == {peer}

        # A report, sent round a redirect loop, fails with its URL in the log.
        wait_for(lambda: "Failed to report peer bandwidth" in agent.stderr, timeout=25.0,
                 interval=0.1, what=f"the report to fail; log:\n{agent.stderr}")
        agent.stop()
    finally:
        receiver.close()
    taken = receiver.taken()
    assert taken and taken[0][0] == "POST"
    report = json.loads(taken[0][2])
    assert [e["publicKey"] for e in report] == [peer]

    # Runs that stop on a private key that does not parse, each on a fresh interface.
    stopped = []
    for bad in (priv[:-2] + "!=", priv.rstrip("="), priv + priv, raw_priv.hex(),
                priv[:10] + "\u00e9" + priv[11:]):
        fresh = unique_name("wgs")
        ns.interfaces.append(fresh)
        path = write_config(tmp_path / f"bad-{len(stopped)}.json", private_key=bad,
                            listen_port=free_port(), ip_address="10.78.0.1/24")
        run = start_agent(ns, ["--config", path, "--interface", fresh,
                               "--listen", f"127.0.0.1:{free_port()}"], env=env)
        assert run.wait_exit() == 1, run.stderr
        stopped.append(run)
    # A configuration that does not read, with the key right beside the fault.
    for text in ('{"privateKey": "%s" "listenPort": 1}' % priv,
                 '{"privateKey": ["%s"]}' % priv,
                 '{"listenPort": "%s"}' % priv,
                 '{"privateKey": "%s\u0001"}' % priv):
        path = tmp_path / f"bad-{len(stopped)}.json"
        path.write_text(text)
        run = start_agent(ns, ["--config", str(path), "--interface", unique_name("wgs"),
                               "--listen", f"127.0.0.1:{free_port()}"], env=env)
        assert run.wait_exit() == 1, run.stderr
        stopped.append(run)

    printed = {"full run": agent.stdout + agent.stderr}
    for i, run in enumerate(stopped):
        printed[f"stopped run {i}: {run.stderr!r}"] = run.stdout + run.stderr
    printed["replies"] = "\n".join(seen)
    found = {where: leaks(text, forms) for where, text in printed.items()}
    assert {where: names for where, names in found.items() if names} == {}
    # The runs did what they were meant to: reconciliation met the spoilt peer, reports failed,
    # and every bad key ended startup.
    messages = agent.log_messages()
    assert "Failed to ensure WireGuard peers: failed to add peer: failed to parse public key: " \
           "illegal base64 data at input byte 42" in messages
    assert f"Peer {newcomer} removed successfully" in messages
    assert any(m.startswith("Failed to report peer bandwidth: failed to send bandwidth data: "
                            'Post "http://reporter:') for m in messages)
    with capsys.disabled():
        print("\nsecrets: the stopped runs said:")
        for run in stopped:
            print("  " + " | ".join(run.log_messages()[-1:] + run.stdout.splitlines()))
    for run in stopped:
        assert "Starting server on" not in run.stderr
        assert run.log_messages()[-1].startswith("Failed to ")
