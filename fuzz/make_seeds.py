#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the unit tests' cases.

Run from anywhere: python3 fuzz/make_seeds.py. It rewrites every seed; file names are the
first bytes of a hash of the content, so rerunning changes nothing.
"""

import hashlib
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
KEY2 = "//////////////////////////////////////////8="
HEX = bytes(range(32)).hex()
HEX_AB = "ab" * 32

# --- text readers -------------------------------------------------------------------------

JSON_COMMON = [
    "", "  \n\t", "{", "[1,", "<html>", "[1,]", "{\"a\":}", "{,}", "{1:2}", "[01]", "\"a\nb\"",
    "\"\\u12g4\"", "-.5", "1e+x", "trux", "falsx", "nulx", "01", "{} x", "{}{}", "truex",
    "{\"extra\":[1,{\"a\":tru}]}", "\"\x01\"", "\x7f", "\xff", "\x80",
    "{}", " null ", "[]", "\"x\"", "1", "-0", "1.5e-3", "[[[[[[[[[[]]]]]]]]]]",
]
CONFIG = JSON_COMMON + [
    "{\"privateKey\":\"" + KEY + "\",\"listenPort\":51820,\"ipAddress\":\"10.0.0.1/24\","
    "\"peers\":[{\"publicKey\":\"" + KEY2 + "\",\"allowedIps\":[\"10.0.0.2/32\",\"fd00::/64\"]}]}",
    "{\"PrivateKey\":\"k\"}",
    "{\"PRIVATEKEY\":\"k\",\"LISTENPORT\":1,\"PEERS\":[{\"PUBLICKEY\":\"p\"}]}",
    "{\"private\\u212Aey\":\"k\"}", "{\"ipAddre\xc5\xbf\xc5\xbf\":\"a\"}",
    "{\"\\u0070rivate\\u004bey\":\"k\"}", "{\"\xc4\xb1pAddress\":\"a\"}",
    "{\"listenPort\":-9223372036854775808}", "{\"listenPort\":9223372036854775808}",
    "{\"listenPort\":\"51820\"}", "{\"listenPort\":1.0}", "{\"listenPort\":1e3}",
    "{\"privateKey\":null,\"listenPort\":null}",
    "{\"peers\":[{\"publicKey\":\"p\"}],\"peers\":null}",
    "{\"peers\":[null,{\"publicKey\":\"p\"}]}", "{\"peers\":[{\"allowedIps\":[null,\"a\"]}]}",
    "{\"peers\":[{\"publicKey\":\"a\",\"allowedIps\":[\"x\"]},{\"publicKey\":\"b\"}],"
    "\"peers\":[{\"allowedIps\":[]}]}",
    "{\"peers\":{}}", "{\"peers\":[1]}", "{\"peers\":[{\"allowedIps\":[\"a\",5]}]}",
    "{\"ipAddress\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\ud83dx\\ude00\"}",
    "{\"ipAddress\":\"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98\"}",
]
PEER = JSON_COMMON + [
    "{\"publicKey\":\"" + KEY + "\",\"allowedIps\":[\"10.0.0.0/24\"]}",
    "{\"publicKey\":\"" + KEY + "\"}{\"publicKey\":\"" + KEY2 + "\"}",
    "{\"publicKey\":\"" + KEY + "\"} trailing garbage",
    "{\"PUBLICKEY\":\"k\",\"AllowedIPs\":[\"a\"],\"allowedips\":[\"b\"]}",
    "{\"publicKey\":5}", "{\"allowedIps\":\"10.0.0.0/8\"}", "{\"publicKey\":\"k\"", "12 ", "nul",
]
KEYS = [
    KEY, KEY + "\r\n", "\r\n" + KEY[:10] + "\n\n" + KEY[10:43] + "\r=\n", KEY[:42] + "9=", "",
    "\r\n\n", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj", "AA==\n", KEY[:43], "abc", "AAAA\nA",
    "AB\nC", "AAEC AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", KEY.replace("F", "-"),
    "AAAA\xff", "AAAA\0AAA", "=AAA", "A===", "AA=", "AA=\r\n", "AA=A", "AA=\nA", KEY[:43] + "==",
    KEY + "\nAAAA", KEY + KEY, KEY2,
]
CIDRS = [
    "10.0.0.1/24", "0.0.0.0/0", "255.255.255.255/32", "10.0.0.1/024",
    "10.0.0.1/0000000000000000000000000000000032", "fd00::1/64", "FD00:0:0:0:0:0:0:0001/128",
    "::/0", "::ffff:1.2.3.4/120", "1:2:3:4:5:6:10.0.0.1/96", "1:2:3:4:5:6:7::/112", "",
    "10.0.0.1", "10.0.0.1/", "/24", "10.0.0.1/33", "10.0.0.1/-1", "10.0.0.1/+24",
    "10.0.0.1/24/8", "10.0.0.1/99999999999999999999", "010.0.0.1/8", "10.0.0.256/8",
    "10.0.0/8", "10..0.1/8", "10.0.0.1 /24", "10.0.0.1/24 ", "0x0a.0.0.1/8", "fd00::1/129",
    "fe80::1%eth0/64", "[fd00::1]/64", "fd00::1::2/64", "1:2:3:4:5:6:7:8::/64", "12345::/64",
    "::ffff:01.2.3.4/120", "1:2:3:4:5:6:7:1.2.3.4/64", "::1\0x/128", "fd00::ffff/127",
    "10.0.0.1/24 wg0:a", "10.0.0.1/24 wg0:a extra parts", "10.0.0.1/24  wg0", "fd00::1/64 label",
]
ARGS = [
    [], ["-config", "/c.json"], ["--interface=wg7"], ["--listen="], ["-config", "--listen", "x"],
    ["-config", "-"], ["-config=a", "-config", "b"], ["-remoteConfig=http://h/?a=b"],
    ["--", "-config", "x"], ["run", "-config", "x"], ["-", "-config", "x"], ["-h"], ["--help"],
    ["-help=x"], ["-config", "c", "-help"], ["-nope"], ["-config"], ["---config"], ["-=x"],
    ["--=x"], ["-reportBandwidthTo", "http://127.0.0.1:9/r", "-interface", "wg1"],
]
QUERIES = [
    "public_key=" + KEY, "public_key=" + KEY.replace("+", "%2B").replace("=", "%3D"),
    "public_key=a+b", "public_key=&public_key=x", "a=1;b=2&public_key=k", "public_key=%zz&x=1",
    "%41=%42&&=&k", "/peer", "/peer?public_key=" + KEY, "/peer/", "//peer", "/./peer",
    "/a/../peer", "/%70eer?x", "/%zz", "http://host:8080/peer?x=1", "https://h", "HTTP://h/x",
    "*", "host:80", "peer", "/a b?c d", "/\xff?\xfe",
]

# --- requests ---------------------------------------------------------------------------------


def request(method, target, body=b"", headers=(), version="1.1"):
    head = f"{method} {target} HTTP/{version}\r\nHost: 127.0.0.1\r\n"
    for h in headers:
        head += h + "\r\n"
    if body or method in ("POST", "PUT"):
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode("latin-1") + b"\r\n" + body


PEER_BODY = ("{\"publicKey\":\"" + KEY + "\",\"allowedIps\":[\"10.0.0.2/24\"]}").encode()
AUTH = "Authorization: Bearer fuzz-token"
HTTP = [
    request("POST", "/peer", PEER_BODY),
    request("POST", "/peer", PEER_BODY, [AUTH]),
    request("POST", "/peer", b""),
    request("POST", "/peer", b"{\"publicKey\":\"nope\"}"),
    request("POST", "/peer", b"{\"publicKey\":\"" + KEY.encode() + b"\",\"allowedIps\":[\"x\"]}"),
    request("POST", "/peer", PEER_BODY + PEER_BODY),
    request("POST", "/peer", b"{\"publicKey\""),
    request("DELETE", "/peer?public_key=" + KEY.replace("+", "%2B"), headers=[AUTH]),
    request("DELETE", "/peer?public_key=" + KEY2),
    request("DELETE", "/peer?public_key="),
    request("DELETE", "/peer"),
    request("GET", "/peer"), request("HEAD", "/peer"), request("post", "/peer", b"{}"),
    request("PUT", "/peer", b"{}"), request("GET", "/"), request("GET", "/peer/"),
    request("GET", "//peer?x=1"), request("GET", "/a/../peer"), request("HEAD", "/./peer"),
    request("GET", "http://example/peer"), request("GET", "*"), request("GET", "/%zz"),
    request("POST", "/peer", PEER_BODY, [AUTH, "Connection: close"], "1.0"),
    request("POST", "/peer", PEER_BODY, ["Authorization: Bearer wrong"]),
    b"POST /peer HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    + hex(len(PEER_BODY))[2:].encode() + b"\r\n" + PEER_BODY + b"\r\n0\r\n\r\n",
    b"GET /peer HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
    b"GET /peer HTTP/2.0\r\n\r\n", b"GET /peer\r\n\r\n",
    # Framing the server refuses: the body's bytes must never be read as a request of their own.
    b"POST /peer HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
    + b"DELETE /peer?public_key=" + KEY.encode() + b" HTTP/1.1\r\n\r\n",
    b"POST /peer HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + PEER_BODY,
    b"POST /peer HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
    b"POST /peer HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
    + b"2\r\n{}\r\n0\r\n\r\n",
]

# --- netlink --------------------------------------------------------------------------------

SEQ = 0x01020304
FAMILY = 0x1B
NLMSG_ERROR, NLMSG_DONE, GENL_ID_CTRL, RTM_NEWLINK = 2, 3, 0x10, 16
NESTED = 0x8000


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload):
    return pad(struct.pack("<HH", 4 + len(payload), kind) + payload)


def nest(kind, *children):
    return attr(kind | NESTED, b"".join(children))


def msg(kind, payload, seq=SEQ, flags=0):
    return pad(struct.pack("<IHHII", 16 + len(payload), kind, flags, seq, 0) + payload)


def ack(seq=SEQ, error=0):
    return msg(NLMSG_ERROR, struct.pack("<i", error) + struct.pack("<IHHII", 16, 0, 0, seq, 0), seq)


def done(seq=SEQ, error=0):
    return msg(NLMSG_DONE, struct.pack("<i", error), seq)


def genl(kind, attrs, seq=SEQ, cmd=0):
    return msg(kind, struct.pack("<BBH", cmd, 1, 0) + attrs, seq, 2)


def peer(n, rx=None, tx=None, networks=0):
    parts = [attr(1, bytes([n]) * 32)]
    if rx is not None:
        parts.append(attr(7, struct.pack("<Q", rx)))
    if tx is not None:
        parts.append(attr(8, struct.pack("<Q", tx)))
    if networks:
        ips = [nest(0, attr(1, struct.pack("<H", 2)), attr(2, bytes([10, 0, i, 0])),
                    attr(3, bytes([24]))) for i in range(networks)]
        parts.append(nest(9, *ips))
    return nest(0, *parts)


def dump(*peers, seq=SEQ):
    return genl(FAMILY, attr(2, b"wg0\0") + attr(6, struct.pack("<H", 51820)) + nest(8, *peers), seq)


GENL = [
    ack(), ack(error=-1), ack(error=-19), ack(seq=SEQ - 1) + ack(),
    genl(GENL_ID_CTRL, attr(2, b"wireguard\0") + attr(1, struct.pack("<H", FAMILY)), cmd=1) + ack(),
    genl(GENL_ID_CTRL, attr(2, b"wireguard\0"), cmd=1) + ack(),
    dump(peer(1, 10, 20, 2), peer(2, 2**63 + 5, 7)) + dump(peer(2, None, None, 1)) + done(),
    dump(peer(3, 0, 0)) + done(error=-90), dump() + done(), dump(peer(4, 1, 1))[:-6],
    dump(nest(0, attr(1, b"\1" * 31))), dump(nest(0, attr(7, struct.pack("<Q", 1)))),
    dump(nest(0, attr(1, b"\1" * 32), attr(7, b"\1\2"))), msg(1, b""), msg(4, b"\0" * 20),
    done(seq=SEQ - 1) + dump(peer(99, 1, 1), seq=SEQ - 1) + dump(peer(5, 1, 2)) + done(),
]
RTNL = [
    ack(), ack(error=-17), ack(error=-1), ack(error=-19),
    msg(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 1, 7, 0x1043, 0) + attr(3, b"wg0\0")) + ack(),
    msg(RTM_NEWLINK, b"\0" * 8), ack(seq=SEQ - 1) + ack(), done(), ack()[:-3], b"\0" * 3,
    ack() + ack(error=-17),
]

# --- device socket --------------------------------------------------------------------------

UAPI = [
    "private_key=" + HEX_AB + "\nlisten_port=51820\nfwmark=0\npublic_key=" + HEX
    + "\npreshared_key=" + "0" * 64 + "\nprotocol_version=1\nendpoint=127.0.0.1:51821\n"
    "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\ntx_bytes=100\n"
    "rx_bytes=200\npersistent_keepalive_interval=0\nallowed_ip=10.0.0.0/24\n"
    "allowed_ip=fd00::/64\npublic_key=" + HEX_AB.upper() + "\nrx_bytes=9223372036854775807\n"
    "tx_bytes=0\nsome_future_key=x=y\nerrno=0\n\n",
    "private_key=" + HEX_AB + "\nlisten_port=0\nerrno=0\n\n", "errno=0\n\npublic_key=" + HEX + "\n",
    "errno=-22\n\n", "errno=5\n\n", "errno=-4095\n\n", "errno=-9223372036854775808\n\n",
    "public_key=" + HEX + "\nerrno=-5\n\n", "", "public_key=" + HEX + "\nrx_bytes=1\n",
    "public_key=zz\nerrno=0\n\n", "garbage\nerrno=0\n\n", "rx_bytes=1\nerrno=0\n\n",
    "public_key=" + HEX + "\ntx_bytes=-1\nerrno=0\n\n", "errno=x\n\n", "\n",
    "public_key=" + HEX + "\nrx_bytes=18446744073709551615\nerrno=0\n\n",
]


def write(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for seed in seeds:
        data = seed if isinstance(seed, bytes) else seed.encode("utf-8", "surrogateescape")
        if isinstance(seed, str) and any(0x80 <= ord(c) <= 0xFF for c in seed):
            data = seed.encode("latin-1")  # the tests' raw bytes, not their UTF-8
        (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


write("fuzz_json_config", CONFIG)
write("fuzz_json_peer", PEER)
write("fuzz_key", KEYS)
write("fuzz_cidr", CIDRS)
write("fuzz_options", [b"\0".join(a.encode() for a in args) for args in ARGS])
write("fuzz_query", QUERIES)
write("fuzz_http", HTTP)
write("fuzz_uapi_reply", UAPI)
write("fuzz_genl_reply", GENL)
write("fuzz_rtnl_reply", RTNL)
write("fuzz_log_text", [
    "Peer abc\r\ndef= added successfully", "500 \x1b[2J", "a\tb\x7f\x00",
    "unsupported proxy syntax in 'http://user:se/cr?et@[bad'",
    'failed to parse Location header "ftp://a:b@c/" after "http://x:y@z"',
    "http://u:p@q@h/x?y=a@b", "http://h/a:b@c", "at http://h:80/x: user:pw@host",
])
