"""The Debian package and the install tree: what they hold, that the packaged binary runs, that
systemd accepts the unit and its example drop-ins, and that the manual renders cleanly.

The package is built with cpack from the configured build directory into a temporary folder and
unpacked with dpkg-deb; nothing is installed on the host. Where systemd-nspawn is present, the
package is also installed and run under a real systemd booted in a container on a throwaway
overlay of the host's root, with its own network namespace.
"""

import base64
import binascii
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, genkey, run, unique_name, wait_for

PACKAGING = ROOT / "packaging"
UNIT = "usr/lib/systemd/system/wgkeeper.service"
DOC = "usr/share/doc/wgkeeper"
MANPAGE = "usr/share/man/man8/wgkeeper.8.gz"
OPTIONS = ["config", "interface", "listen", "remoteConfig", "reportBandwidthTo"]


def need(program):
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/setup --package installs it)")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """Path of the built .deb and the root it was unpacked into."""
    need("cpack")
    need("dpkg-deb")
    config = BUILD / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip(f"{config} is missing: configure the build directory first")
    out = tmp_path_factory.mktemp("cpack")
    run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(out)], cwd=out)
    debs = sorted(out.glob("wgkeeper_*.deb"))
    assert len(debs) == 1, f"expected one package in {out}, found {debs}"
    root = tmp_path_factory.mktemp("root")
    run(["dpkg-deb", "-x", str(debs[0]), str(root)])
    return debs[0], root


def deb_field(deb, name):
    return run(["dpkg-deb", "-f", str(deb), name]).stdout.strip()


def test_package_metadata_and_contents(package, tmp_path):
    deb, root = package
    assert deb_field(deb, "Package") == "wgkeeper"
    assert deb_field(deb, "Section") == "net"
    maintainer = deb_field(deb, "Maintainer")
    assert "<" in maintainer and maintainer.endswith(">"), maintainer
    depends = [d.split()[0] for d in deb_field(deb, "Depends").split(", ")]
    for library in ["libc6", "libcurl4", "libmnl0", "libstdc++6"]:
        assert library in depends, deb_field(deb, "Depends")

    # Everything lives under /usr; /etc stays the administrator's, so there are no conffiles.
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    paths = sorted(line.split()[-1].lstrip(".") for line in listing.splitlines())
    assert not [p for p in paths if not p.startswith("/usr/")], paths
    control = tmp_path / "control"
    run(["dpkg-deb", "-e", str(deb), str(control)])
    assert not (control / "conffiles").exists()
    for script in ["postinst", "prerm", "postrm"]:
        assert os.access(control / script, os.X_OK), script
        run(["sh", "-n", str(control / script)])

    for path in ["usr/sbin/wgkeeper", UNIT, MANPAGE, f"{DOC}/config.json", f"{DOC}/wgkeeper.default",
                 f"{DOC}/userspace.conf", f"{DOC}/remote-config.conf"]:
        assert (root / path).is_file(), path
    assert (root / "usr/sbin/wgkeeper").stat().st_mode & 0o777 == 0o755
    assert (root / UNIT).stat().st_mode & 0o777 == 0o644
    assert "ExecStart=/usr/sbin/wgkeeper --config %d/config.json $WGKEEPER_OPTS\n" in (root / UNIT).read_text()
    assert gzip.decompress((root / MANPAGE).read_bytes()) == (PACKAGING / "wgkeeper.8").read_bytes()


def test_example_configuration_carries_no_key(package):
    _, root = package
    example = json.loads((root / DOC / "config.json").read_text())
    assert set(example) == {"privateKey", "listenPort", "ipAddress", "peers"}
    for text in [example["privateKey"]] + [p["publicKey"] for p in example["peers"]]:
        try:
            decoded = base64.b64decode(text, validate=True)
        except binascii.Error:
            continue
        assert len(decoded) != 32, f"{text!r} looks like a real key"


def test_packaged_binary_runs(package):
    _, root = package
    binary = str(root / "usr/sbin/wgkeeper")

    shown = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=10)
    assert shown.returncode == 0
    assert shown.stdout == ""
    lines = shown.stderr.splitlines()
    assert lines[0] == f"Usage of {binary}:"
    assert [line.split()[0] for line in lines[1::2]] == [f"-{name}" for name in OPTIONS]

    bad = subprocess.run([binary, "-bogus"], capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2
    assert bad.stderr.startswith(f"flag provided but not defined: -bogus\nUsage of {binary}:\n")


def verify_unit(unit_text, binary, drop_ins, man_root, tmp_path):
    """Runs systemd-analyze verify on the unit with its ExecStart pointed at `binary`."""
    unit_dir = tmp_path / "units"
    (unit_dir / "wgkeeper.service.d").mkdir(parents=True)
    (unit_dir / "wgkeeper.service").write_text(unit_text.replace("/usr/sbin/wgkeeper", str(binary)))
    for name in drop_ins:
        text = (PACKAGING / name).read_text().replace("/usr/sbin/wgkeeper", str(binary))
        (unit_dir / "wgkeeper.service.d" / name).write_text(text)
    # MANPATH lets verify check Documentation=man:wgkeeper(8) against the page shipped beside it.
    env = dict(os.environ, MANPATH=str(man_root), SYSTEMD_LOG_LEVEL="notice")
    return subprocess.run(["systemd-analyze", "verify", str(unit_dir / "wgkeeper.service")],
                          capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize("drop_ins", [[], ["userspace.conf"], ["remote-config.conf"]],
                         ids=["unit", "userspace", "remote-config"])
def test_systemd_accepts_unit_and_drop_ins(package, tmp_path, drop_ins):
    need("systemd-analyze")
    _, root = package
    # Unknown or misspelt settings only produce warnings, so a clean run has no output at all.
    verified = verify_unit((root / UNIT).read_text(), root / "usr/sbin/wgkeeper", drop_ins,
                           root / "usr/share/man", tmp_path)
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def test_install_prefix_reaches_the_unit(tmp_path):
    """cmake --install --prefix puts the tree there and points the unit at that binary."""
    need("systemd-analyze")
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.skip(f"{BUILD} is not a configured build directory")
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
    for path in ["sbin/wgkeeper", "lib/systemd/system/wgkeeper.service", "share/man/man8/wgkeeper.8.gz",
                 "share/doc/wgkeeper/config.json", "share/doc/wgkeeper/wgkeeper.default"]:
        assert (prefix / path).is_file(), path
    unit = (prefix / "lib/systemd/system/wgkeeper.service").read_text()
    assert f"ExecStart={prefix}/sbin/wgkeeper --config" in unit
    verified = verify_unit(unit, prefix / "sbin/wgkeeper", [], prefix / "share/man", tmp_path)
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def test_manual_renders_without_warnings(package):
    need("man")
    _, root = package
    for page in [PACKAGING / "wgkeeper.8", root / MANPAGE]:
        shown = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                               timeout=30, env=dict(os.environ, MANWIDTH="80"))
        assert (shown.returncode, shown.stderr) == (0, ""), page
        text = re.sub(".\b", "", shown.stdout)  # overstrike bold and underline
        headings = [line for line in text.splitlines() if line and not line[0].isspace()]
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION", "CONTROL API",
                        "BANDWIDTH REPORTS", "ENVIRONMENT", "EXIT STATUS", "LOGGING", "FILES", "SEE ALSO"]:
            assert section in headings, section
    if shutil.which("groff"):
        checked = subprocess.run(["groff", "-man", "-ww", "-z", str(PACKAGING / "wgkeeper.8")],
                                 capture_output=True, text=True, timeout=30)
        assert (checked.returncode, checked.stderr) == (0, "")


class BootedSystemd:
    """systemd as PID 1 of a container whose root is a tmpfs-backed overlay of the host's root."""

    def __init__(self, base):
        self.base = base
        self.root = base / "root"
        self.proc = None
        self.leader = None

    def start(self):
        base = self.base
        for d in ["upper", "work", "root"]:
            (base / d).mkdir()
        run(["mount", "-t", "tmpfs", "tmpfs", str(base / "upper")])
        (base / "upper/u").mkdir()
        (base / "upper/w").mkdir()
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/,upperdir={base}/upper/u,workdir={base}/upper/w", str(self.root)])
        # Only what the test needs starts: no services of the host image, and no policy that
        # forbids maintainer scripts to start and stop units (these removals stay in the overlay).
        for wants in (self.root / "etc/systemd/system").glob("*.wants"):
            for link in wants.iterdir():
                link.unlink()
        policy = self.root / "usr/sbin/policy-rc.d"
        if policy.exists():
            policy.unlink()
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", str(self.root), "-M", unique_name("wgkpkg"), "--private-network",
             "--register=no", "--keep-unit", "--link-journal=no", "--console=passive", "-b"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.leader = wait_for(self._leader, timeout=20, what="the container's init")
        wait_for(lambda: self.sh("systemctl is-system-running", check=False).stdout.strip()
                 in ("running", "degraded"), timeout=30, interval=0.2, what="the container to boot")

    def _leader(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"systemd-nspawn exited with {self.proc.returncode}")
        # nspawn forks helpers before the child that becomes init; wait for that one.
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        for pid in children.read_text().split() if children.exists() else []:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            except FileNotFoundError:
                pass
        return None

    def sh(self, script, check=True):
        return run(["nsenter", "-t", str(self.leader), "-a", "sh", "-ec", script], check=check)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nspawn shuts the container down
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        subprocess.run(["umount", str(self.root)], capture_output=True)
        subprocess.run(["umount", str(self.base / "upper")], capture_output=True)


def service_pid(booted):
    return int(booted.sh("systemctl show -P MainPID wgkeeper").stdout.strip())


def wait_serving(booted):
    # The log says "Starting server" just before the socket is bound; only a reply proves it is.
    wait_for(lambda: booted.sh("curl -s -o /dev/null http://127.0.0.1:8080/peer", check=False).returncode == 0,
             timeout=20, interval=0.2, what="the agent to serve")


def test_service_runs_under_systemd(package, tmp_path):
    need("systemd-nspawn")
    need("nsenter")
    deb, _ = package
    booted = BootedSystemd(tmp_path)
    try:
        booted.start()
        shutil.copy(deb, booted.root / "root/wgkeeper.deb")
        interface_private, _ = genkey()
        _, peer = genkey()
        token = "t0ken-" + os.urandom(8).hex()
        booted.sh("dpkg -i /root/wgkeeper.deb >/dev/null && install -d -m 0700 /etc/wgkeeper")
        # The files the manual tells the administrator to make, written into the container's root.
        etc = booted.root / "etc"
        config = json.loads((booted.root / DOC / "config.json").read_text())
        config["privateKey"] = interface_private
        config["peers"][0]["publicKey"] = peer
        (etc / "wgkeeper/config.json").write_text(json.dumps(config))
        (etc / "wgkeeper/api-token").write_text(token + "\n")
        default = (booted.root / DOC / "wgkeeper.default").read_text()
        (etc / "default/wgkeeper").write_text(
            default.replace('WGKEEPER_OPTS=""', 'WGKEEPER_OPTS="--listen 127.0.0.1:8080"'))
        (etc / "systemd/system/wgkeeper.service.d").mkdir(parents=True)
        (etc / "systemd/system/wgkeeper.service.d/token.conf").write_text(
            "[Service]\nLoadCredential=api-token:/etc/wgkeeper/api-token\n"
            "Environment=WGKEEPER_API_TOKEN_FILE=%d/api-token\n")
        booted.sh("chmod 0600 /etc/wgkeeper/config.json /etc/wgkeeper/api-token /etc/default/wgkeeper")

        # As a dynamic user with CAP_NET_ADMIN alone. The host's kernel may lack WireGuard, so a
        # veth named like the interface stands in for one that exists already.
        booted.sh("ip link add wg0 type veth peer name wg0peer && systemctl enable --now wgkeeper 2>/dev/null")
        wait_serving(booted)
        pid = service_pid(booted)
        status = booted.sh(f"cat /proc/{pid}/status").stdout
        assert "Uid:\t0\t" not in status
        assert "CapEff:\t0000000000001000\n" in status and "CapBnd:\t0000000000001000\n" in status
        unauthorized = booted.sh("curl -s -w ' %{http_code}' -X DELETE http://127.0.0.1:8080/peer").stdout
        assert unauthorized == "Unauthorized\n 401"
        missing = booted.sh(f"curl -s -w ' %{{http_code}}' -H 'Authorization: Bearer {token}' "
                            "-X DELETE http://127.0.0.1:8080/peer").stdout
        assert missing == "Missing public_key query parameter\n 400"

        # The userspace drop-in: the agent starts wireguard-go as root and configures the device.
        if shutil.which("wireguard-go"):
            added = genkey()[1]
            booted.sh("""
                systemctl stop wgkeeper && ip link del wg0
                cp /usr/share/doc/wgkeeper/userspace.conf /etc/systemd/system/wgkeeper.service.d/
                systemctl daemon-reload && systemctl start wgkeeper
            """)
            wait_serving(booted)
            body = json.dumps({"publicKey": added, "allowedIps": ["10.8.0.3/32"]})
            reply = booted.sh(f"curl -s -w ' %{{http_code}}' -H 'Authorization: Bearer {token}' "
                              f"-d '{body}' http://127.0.0.1:8080/peer").stdout
            assert reply == '{"status":"Peer added successfully"}\n 201'
            allowed = booted.sh("wg show wg0 allowed-ips").stdout
            assert f"{peer}\t10.8.0.2/32\n" in allowed and f"{added}\t10.8.0.3/32\n" in allowed
            assert "CapEff:\t0000000000001000\n" in booted.sh(f"cat /proc/{service_pid(booted)}/status").stdout

        # A bad command line is not retried; the journal has the agent's message.
        booted.sh("""
            sed -i 's|^WGKEEPER_OPTS=.*|WGKEEPER_OPTS="--bogus"|' /etc/default/wgkeeper
            systemctl restart --no-block wgkeeper
        """)
        wait_for(lambda: booted.sh("systemctl show -P ActiveState wgkeeper").stdout.strip() == "failed",
                 timeout=15, interval=0.2, what="the unit to fail")
        time.sleep(6)  # longer than RestartSec
        shown = booted.sh("systemctl show -P NRestarts wgkeeper; systemctl show -P ActiveState wgkeeper").stdout
        assert shown.split() == ["0", "failed"]

        # Removal stops the agent; a purge forgets that it was enabled.
        booted.sh("sed -i 's|^WGKEEPER_OPTS=.*|WGKEEPER_OPTS=\"--listen 127.0.0.1:8080\"|' /etc/default/wgkeeper;"
                  "systemctl reset-failed wgkeeper; systemctl start wgkeeper")
        wait_for(lambda: booted.sh("systemctl show -P ActiveState wgkeeper").stdout.strip() == "active",
                 timeout=15, interval=0.2, what="the unit to start")
        booted.sh("dpkg -r wgkeeper >/dev/null")
        assert booted.sh("systemctl show -P ActiveState wgkeeper").stdout.strip() == "inactive"
        booted.sh("dpkg -P wgkeeper >/dev/null")
        assert not (booted.root / "etc/systemd/system/multi-user.target.wants/wgkeeper.service").exists()
        assert (booted.root / "etc/wgkeeper/config.json").exists()
    finally:
        booted.close()
