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
import types
import urllib.parse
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


def test_lintian_is_clean(package):
    need("lintian")
    deb, _ = package
    checked = subprocess.run(["lintian", str(deb)], capture_output=True, text=True, timeout=240)
    # Root runs get a note on standard error; tags go to standard output.
    assert (checked.returncode, checked.stdout) == (0, "")


def test_systemd_accepts_template_and_userspace_units(package, tmp_path):
    need("systemd-analyze")
    _, root = package
    unit_dir = tmp_path / "units"
    shutil.copytree(root / "usr/lib/systemd/system", unit_dir)
    shutil.copy(PACKAGING / "userspace-unit.conf", unit_dir / "wgkeeper@.service.d")
    for path in unit_dir.rglob("*"):
        if path.is_file():
            path.write_text(path.read_text()
                            .replace("/usr/sbin/wgkeeper", str(root / "usr/sbin/wgkeeper"))
                            .replace("/usr/libexec/wgkeeper/", str(root / "usr/libexec/wgkeeper") + "/"))
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"), SYSTEMD_LOG_LEVEL="notice")
    verified = subprocess.run(["systemd-analyze", "verify", str(unit_dir / "wgkeeper@wga.service"),
                               str(unit_dir / "wgkeeper-userspace@wga.service")],
                              capture_output=True, text=True, timeout=60, env=env)
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")
    template = (unit_dir / "wgkeeper@.service").read_text()
    for line in ["LoadCredential=config.json:/etc/wgkeeper/%i.json\n",
                 "EnvironmentFile=-/etc/default/wgkeeper-%i\n", " --interface %i $WGKEEPER_OPTS\n",
                 "Type=notify\n", "ExecReload=/bin/kill -HUP $MAINPID\n"]:
        assert line in template, line


@pytest.fixture(scope="module")
def installed(package, tmp_path_factory):
    """A booted container with the package installed, shared by the service tests below."""
    need("systemd-nspawn")
    need("nsenter")
    deb, _ = package
    booted = BootedSystemd(tmp_path_factory.mktemp("booted"))
    try:
        booted.start()
        shutil.copy(deb, booted.root / "root/wgkeeper.deb")
        booted.sh("dpkg -i /root/wgkeeper.deb >/dev/null && install -d -m 0700 /etc/wgkeeper")
        yield booted
    finally:
        booted.close()


def write_instance(booted, name, private_key, port, address, peers, listen=None):
    doc = {"privateKey": private_key, "listenPort": port, "ipAddress": address,
           "peers": [{"publicKey": key, "allowedIps": ips} for key, ips in peers]}
    (booted.root / f"etc/wgkeeper/{name}.json").write_text(json.dumps(doc))
    if listen:
        (booted.root / f"etc/default/wgkeeper-{name}").write_text(f'WGKEEPER_OPTS="--listen {listen}"\n')


def test_default_unit_listens_on_loopback_only(installed):
    private, _ = genkey()
    write_instance(installed, "config", private, 51820, "10.8.0.1/24", [])
    # No /etc/default/wgkeeper: the unit's own defaults. A veth stands in for the interface.
    installed.sh("ip link add wg0 type veth peer name wg0peer && systemctl start wgkeeper")
    try:
        wait_serving(installed)
        listening = installed.sh("ss -Hltn").stdout.split("\n")
        assert [line.split()[3] for line in listening if line] == ["127.0.0.1:8080"]
        shown = installed.sh("systemctl show -P IPAddressDeny wgkeeper; systemctl show -P IPAddressAllow wgkeeper;"
                             "systemctl show -P Type wgkeeper").stdout.split("\n")
        assert [sorted(line.split()) for line in shown[:3]] == [["0.0.0.0/0", "::/0"],
                                                                  ["127.0.0.0/8", "::1/128"], ["notify"]]
    finally:
        installed.sh("systemctl stop wgkeeper; ip link del wg0", check=False)


def test_process_start_time_and_lock_folder_under_the_unit(installed):
    """ProcSubset=pid hides /proc/stat, and with it the boot time, from the service: the start
    time it exports must not need it. The interface lock lives in the unit's RuntimeDirectory."""
    private, _ = genkey()
    write_instance(installed, "config", private, 51820, "10.8.0.1/24", [])
    drop_ins = installed.root / "etc/systemd/system/wgkeeper.service.d"
    drop_ins.mkdir(parents=True, exist_ok=True)
    (drop_ins / "metrics.conf").write_text(
        "[Service]\nEnvironment=WGKEEPER_METRICS_LISTEN=127.0.0.1:9586\n")
    installed.sh("ip link add wg0 type veth peer name wg0peer && systemctl daemon-reload && "
                 "systemctl start wgkeeper")
    try:
        wait_serving(installed)
        pid = service_pid(installed)
        assert installed.sh(f"nsenter -t {pid} -m cat /proc/stat", check=False).returncode != 0
        scrape = installed.sh("curl -s http://127.0.0.1:9586/metrics").stdout
        got = float(re.search(r"^process_start_time_seconds (\S+)$", scrape, re.M).group(1))
        btime = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines()
                     if line.startswith("btime "))
        ticks = int(installed.sh(f"cat /proc/{pid}/stat").stdout.rsplit(")", 1)[1].split()[19])
        assert abs(got - (btime + ticks / os.sysconf("SC_CLK_TCK"))) < 5, (got, btime, ticks)

        owner, mode = installed.sh("stat -c '%U %a' /run/wgkeeper").stdout.split()
        assert owner != "root" and mode == "755", (owner, mode)
        held = installed.sh("ls /run/wgkeeper").stdout.split()
        assert [f for f in held if ".link-" in f] and [f for f in held if ".name-wg0." in f], held
    finally:
        installed.sh("systemctl stop wgkeeper; ip link del wg0", check=False)
        (drop_ins / "metrics.conf").unlink()
        installed.sh("systemctl daemon-reload")


def instance_pid(booted, unit):
    return int(booted.sh(f"systemctl show -P MainPID {unit}").stdout.strip())


@pytest.fixture(scope="module")
def tunnels(installed):
    """Two instances, wga and wgb, their devices in wgkeeper-userspace@ units, and a tunnel from
    wga to a far end in a namespace of its own; shared by the tests that need a live tunnel."""
    need("wireguard-go")
    need("ping")
    booted = installed
    if booted.sh("ip link add wgkprobe type wireguard && ip link del wgkprobe", check=False).returncode == 0:
        pytest.skip("the kernel has WireGuard: the agents would not need userspace devices")
    a_private, a_public = genkey()
    b_private, _ = genkey()
    far_private, far_public = genkey()
    write_instance(booted, "wga", a_private, 51820, "10.10.0.1/24", [(far_public, ["10.10.0.2/32"])],
                   listen="127.0.0.1:8081")
    write_instance(booted, "wgb", b_private, 51821, "10.11.0.1/24", [], listen="127.0.0.1:8082")
    (booted.root / "etc/systemd/system/wgkeeper@.service.d").mkdir(parents=True, exist_ok=True)
    shutil.copy(booted.root / DOC / "userspace-unit.conf", booted.root / "etc/systemd/system/wgkeeper@.service.d")
    booted.sh("chmod 0600 /etc/wgkeeper/*.json /etc/default/wgkeeper-*;"
              "systemctl daemon-reload && systemctl start wgkeeper@wga wgkeeper@wgb")
    for port in [8081, 8082]:
        wait_for(lambda: booted.sh(f"curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{port}/peer",
                                   check=False).stdout == "405", timeout=20, interval=0.2,
                 what=f"the agent on port {port}")
    assert booted.sh("wg show wga listen-port; wg show wgb listen-port").stdout.split() == ["51820", "51821"]
    assert booted.sh("systemctl is-active wgkeeper-userspace@wga wgkeeper-userspace@wgb").stdout.split() == \
        ["active", "active"]

    # The far end of wga's tunnel: a device of the test's own in a namespace across a veth.
    (booted.root / "root/far.key").write_text(far_private + "\n")
    booted.sh(f"""
        ip netns add far
        ip link add vnear type veth peer name vfar netns far
        ip addr add 10.203.0.1/24 dev vnear && ip link set vnear up
        ip -n far addr add 10.203.0.2/24 dev vfar && ip -n far link set vfar up
        systemd-run -q --unit wgfar -E WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
            ip netns exec far wireguard-go -f wgfar
        for i in $(seq 100); do [ -S /run/wireguard/wgfar.sock ] && break; sleep 0.1; done
        ip netns exec far wg set wgfar private-key /root/far.key peer {a_public} \
            allowed-ips 10.10.0.1/32 endpoint 10.203.0.1:51820
        ip -n far addr add 10.10.0.2/24 dev wgfar && ip -n far link set wgfar up
        ip netns exec far ping -c 1 -W 5 10.10.0.1 >/dev/null
    """)
    return types.SimpleNamespace(a_public=a_public, b_private=b_private, far_public=far_public)


def test_template_instances_reload_and_userspace_restart(installed, tunnels):
    """Two instances on two interfaces, their devices in wgkeeper-userspace@ units; a reload
    applies a changed file; restarting an agent leaves its device and a ping through it alone."""
    booted = installed
    b_private, far_public = tunnels.b_private, tunnels.far_public

    # A restart of the agent: the device's daemon and the traffic through it carry on.
    daemon = instance_pid(booted, "wgkeeper-userspace@wga")
    agent = instance_pid(booted, "wgkeeper@wga")
    pinging = subprocess.Popen(["nsenter", "-t", str(booted.leader), "-a", "ip", "netns", "exec", "far",
                                "ping", "-i", "0.1", "-c", "30", "-w", "15", "10.10.0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(0.5)
        booted.sh("systemctl restart wgkeeper@wga")
        assert instance_pid(booted, "wgkeeper@wga") != agent
        output = pinging.communicate(timeout=30)[0]
    finally:
        if pinging.poll() is None:
            pinging.kill()
            pinging.wait()
    assert " 0% packet loss" in output, output
    assert instance_pid(booted, "wgkeeper-userspace@wga") == daemon
    assert booted.sh("wg show wga peers").stdout.split() == [far_public]
    journal = booted.sh("journalctl -q -o cat -u wgkeeper@wga").stdout
    assert journal.count("WireGuard interface wga already exists") == 1, journal

    # An upgrade (the same package again) restarts the agents, never the device's unit.
    agents = [instance_pid(booted, f"wgkeeper@{name}") for name in ["wga", "wgb"]]
    booted.sh("dpkg -i /root/wgkeeper.deb >/dev/null")
    for name, pid in zip(["wga", "wgb"], agents):
        assert instance_pid(booted, f"wgkeeper@{name}") not in (pid, 0), name
    assert instance_pid(booted, "wgkeeper-userspace@wga") == daemon
    assert booted.sh("wg show wga peers").stdout.split() == [far_public]

    # systemctl reload: wgb's file gains a peer, which the running agent adds.
    added = genkey()[1]
    write_instance(booted, "wgb", b_private, 51821, "10.11.0.1/24", [(added, ["10.11.0.9/32"])])
    agent_b = instance_pid(booted, "wgkeeper@wgb")
    booted.sh("systemctl reload wgkeeper@wgb")
    wait_for(lambda: booted.sh("wg show wgb allowed-ips").stdout == f"{added}\t10.11.0.9/32\n",
             timeout=10, interval=0.1, what="the reload to add the peer")
    assert instance_pid(booted, "wgkeeper@wgb") == agent_b
    wait_for(lambda: booted.sh("systemctl show -P ActiveState wgkeeper@wgb").stdout.strip() == "active",
             timeout=10, interval=0.1, what="the reload to end")
    # The agent's own lines: the journal may put the manager's "Reloaded" before them.
    reloaded = f"Reloading configuration\nPeer {added} added successfully\n"
    wait_for(lambda: reloaded in re.sub(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", booted.sh(
        f"journalctl -q -o cat -u wgkeeper@wgb _PID={agent_b}").stdout), timeout=10, interval=0.2,
             what="the reload's lines in the journal")


def agent_lines(booted, pid):
    """The lines the agent with that PID logged, in order."""
    return booted.sh(f"journalctl -q -o cat _PID={pid}").stdout.splitlines()


class TunnelDown(AssertionError):
    """Traffic that the tunnel should carry did not get through."""


@pytest.mark.parametrize("event", ["restart", "kill"])
def test_device_unit_restart_or_crash_leaves_a_working_tunnel(installed, tunnels, event):
    """The device's unit restarted, or its daemon killed (the unit starts it again): the agent,
    which nothing binds to that unit, configures the new device, a peer the API added included,
    and the tunnel works within 3 s, with nobody's help."""
    booted = installed
    agent = instance_pid(booted, "wgkeeper@wga")
    restarts = booted.sh("systemctl show -P NRestarts wgkeeper@wga").stdout
    # The agent learns the far end's endpoint from its dumps of the device (a scrape, a report, a
    # reload, its own once a minute); the far end has only just shaken hands, so a reload makes
    # that dump now instead of within the minute.
    before = len(agent_lines(booted, agent))
    booted.sh("systemctl reload wgkeeper@wga")
    wait_for(lambda: "Reloading configuration" in agent_lines(booted, agent)[before:], timeout=5,
             interval=0.05, what="the reload")
    time.sleep(0.5)  # a reload also reconciles: the API peer below comes after it
    added = genkey()[1]
    body = json.dumps({"publicKey": added, "allowedIps": ["10.10.0.7/32"]})
    reply = booted.sh(f"curl -s -w ' %{{http_code}}' -d '{body}' http://127.0.0.1:8081/peer").stdout
    assert reply == '{"status":"Peer added successfully"}\n 201'
    daemon = instance_pid(booted, "wgkeeper-userspace@wga")
    seen = len(agent_lines(booted, agent))
    pinging = None
    try:
        happened = time.monotonic()
        booted.sh("systemctl restart wgkeeper-userspace@wga" if event == "restart" else f"kill -KILL {daemon}")

        def restored():
            lines = agent_lines(booted, agent)[seen:]
            return "Restored WireGuard interface wga with 2 peers" in lines and lines
        lines = wait_for(restored, timeout=3 - (time.monotonic() - happened), interval=0.05,
                         what="the agent to restore the device")
        pinging = subprocess.Popen(["nsenter", "-t", str(booted.leader), "-a", "ip", "netns", "exec", "far",
                                    "ping", "-i", "0.1", "-c", "30", "-w", "5", "10.10.0.1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert [line for line in lines if line.startswith("Restoring WireGuard interface wga: ")], lines
        assert instance_pid(booted, "wgkeeper-userspace@wga") not in (daemon, 0)
        allowed = booted.sh("wg show wga allowed-ips").stdout
        assert f"{tunnels.far_public}\t10.10.0.2/32\n" in allowed and f"{added}\t10.10.0.7/32\n" in allowed
        assert (instance_pid(booted, "wgkeeper@wga"), booted.sh("systemctl show -P NRestarts wgkeeper@wga").stdout,
                booted.sh("systemctl is-active wgkeeper@wga").stdout) == (agent, restarts, "active\n")
        ping = pinging.communicate(timeout=15)[0]
        if " 0% packet loss" not in ping:
            raise TunnelDown(f"{ping}\nwga: {booted.sh('wg show wga').stdout}")
    finally:
        if pinging is not None and pinging.poll() is None:
            pinging.kill()
            pinging.wait()
        # The peer was the agent's alone; the far end starts a new session, so whoever comes next
        # finds the tunnel as it was.
        booted.sh(f"curl -s -X DELETE http://127.0.0.1:8081/peer?public_key={urllib.parse.quote(added, safe='')};"
                  f"ip netns exec far wg set wgfar peer {tunnels.a_public} remove;"
                  f"ip netns exec far wg set wgfar peer {tunnels.a_public} allowed-ips 10.10.0.1/32 "
                  "endpoint 10.203.0.1:51820; ip netns exec far ping -c 1 -W 5 10.10.0.1", check=False)


def changelog_date():
    """The date of the changelog's entry, from its trailer: (datetime, its Unix time)."""
    import datetime
    trailer = re.search(r"(?m)^ -- .*  (\w{3}, \d\d? \w{3} \d{4} \d\d:\d\d:\d\d \+0000)$",
                        (PACKAGING / "changelog.in").read_text())
    assert trailer, "the changelog has no trailer"
    when = datetime.datetime.strptime(trailer.group(1), "%a, %d %b %Y %H:%M:%S %z")
    return when, int(when.timestamp())


def ar_members(deb):
    """(name, mtime, mode) of each member of a .deb's ar archive."""
    data = deb.read_bytes()
    assert data[:8] == b"!<arch>\n"
    at, members = 8, []
    while at < len(data):
        header = data[at:at + 60].decode()
        size = int(header[48:58])
        members.append((header[:16].strip(), int(header[16:28]), header[40:48].strip()))
        at += 60 + size + size % 2
    return members


def test_package_builds_are_the_same_bytes(package, tmp_path):
    """A second build, a second later, elsewhere and under another umask, makes the same file."""
    deb, _ = package
    time.sleep(1.1)  # the files the install step writes anew get another time
    out = tmp_path / "again"
    out.mkdir()
    rebuilt = subprocess.run(["sh", "-c", 'umask 002 && exec cpack -G DEB --config "$0" -B "$1"',
                              str(BUILD.resolve() / "CPackConfig.cmake"), str(out)],
                             capture_output=True, text=True, timeout=300, cwd=out,
                             env={k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"})
    assert rebuilt.returncode == 0, rebuilt.stdout + rebuilt.stderr
    again = out / deb.name
    assert again.read_bytes() == deb.read_bytes()

    # Every time in it is the changelog's.
    _, epoch = changelog_date()
    assert ar_members(deb) == [("debian-binary", epoch, "100644"), ("control.tar.gz", epoch, "100644"),
                               ("data.tar.gz", epoch, "100644")]
    for member in ["--ctrl-tarfile", "--fsys-tarfile"]:
        tar = subprocess.run(["dpkg-deb", member, str(deb)], capture_output=True, timeout=60).stdout
        times = subprocess.run(["tar", "-t", "-v", "--full-time", "--numeric-owner"], input=tar,
                               capture_output=True, timeout=60).stdout.decode().splitlines()
        assert times and all(" 0/0 " in line for line in times), times
        stamps = {line.split()[3] + " " + line.split()[4] for line in times}
        assert stamps == {time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(epoch))}, (member, stamps)


def test_documents_agree_with_the_package(package):
    deb, root = package
    # The README's list of the package's library dependencies is the package's.
    readme = (ROOT / "README.md").read_text()
    listed = re.search(r"declares its library dependencies \(([^)]*)\)", readme)
    assert listed, "README.md no longer lists the package's dependencies"
    depends = sorted(d.split()[0] for d in deb_field(deb, "Depends").split(", "))
    assert sorted(re.split(r",\s*", listed.group(1).replace("\n", " "))) == depends

    # The manual carries the changelog's date, and names only pages that exist.
    manual = (PACKAGING / "wgkeeper.8").read_text()
    when, _ = changelog_date()
    assert manual.splitlines()[0].split()[3] == when.strftime("%Y-%m-%d")
    if shutil.which("man"):
        pages = re.findall(r"(?m)^\.BR ([\w.\\-]+) \((\d)\)", manual)
        see_also = manual[manual.index(".SH SEE ALSO"):]
        assert set(re.findall(r"(?m)^\.BR ([\w.\\-]+) \((\d)\)", see_also)) <= set(pages)
        assert pages, "the manual names no other page"
        for name, section in pages:
            name = name.replace("\\-", "-")
            found = subprocess.run(["man", "-w", section, name], capture_output=True, text=True, timeout=30)
            assert found.returncode == 0, f"{name}({section}) is not a manual page here"

    # The example environment file shows the metrics listener; the rules ship beside it.
    assert "#WGKEEPER_METRICS_LISTEN=" in (root / DOC / "wgkeeper.default").read_text()
    assert (root / DOC / "wgkeeper-alerts.yml").read_bytes() == (PACKAGING / "wgkeeper-alerts.yml").read_bytes()


def unit_settings(text):
    """{key: [values]} of a unit file, continuation lines joined."""
    settings = {}
    for line in text.replace("\\\n", " ").splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_units_carry_their_settings(package):
    _, root = package
    units = root / "usr/lib/systemd/system"
    for name in ["wgkeeper.service", "wgkeeper@.service"]:
        settings = unit_settings((units / name).read_text())
        environment = " ".join(settings["Environment"]).split()
        for variable in ["WGKEEPER_LOG_FORMAT=journal", "WGKEEPER_RESTORE=1", "WGKEEPER_CONFIG_STRICT=1",
                         "WGKEEPER_REPORT_MODE=continuous", "WGKEEPER_RELOAD_SIGNAL=HUP"]:
            assert variable in environment, (name, variable)
        assert settings["StartLimitIntervalSec"] == ["0"], name
        assert settings["Restart"] == ["on-failure"], name
        # Nothing binds an agent to a device's unit: its restart must not stop the agent.
        for binding in ["BindsTo", "Requires", "Requisite", "PartOf"]:
            assert binding not in settings, (name, binding)
    template = unit_settings((units / "wgkeeper@.service").read_text())
    assert template["After"] == ["network-online.target wgkeeper-userspace@%i.service"]
    userspace = unit_settings((units / "wgkeeper-userspace@.service").read_text())
    assert userspace["Restart"] == ["on-failure"]
    assert userspace["CapabilityBoundingSet"] == ["CAP_NET_ADMIN"]
    assert userspace["DeviceAllow"] == ["/dev/net/tun rw"]


def test_userspace_unit_is_sandboxed(package, tmp_path):
    need("systemd-analyze")
    _, root = package
    units = tmp_path / "units"
    shutil.copytree(root / "usr/lib/systemd/system", units)
    shown = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                            "wgkeeper-userspace@wgs.service"], capture_output=True, text=True,
                           timeout=60, cwd=units)
    level = re.search(r"Overall exposure level for wgkeeper-userspace@wgs\.service: (\d+\.\d)", shown.stdout)
    assert level, shown.stdout + shown.stderr
    assert float(level.group(1)) <= 2.5, shown.stdout


def journal_records(booted, *args):
    """The journal's records (as dicts) that journalctl selects with `args`."""
    out = booted.sh("journalctl -q -o json " + " ".join(args)).stdout
    return [json.loads(line) for line in out.splitlines() if line]


def test_journal_files_each_line_under_its_priority(installed):
    """The log API behind a real journal stream: -p warning shows the warnings and fatal lines."""
    tool = (BUILD / "tools/log_lines").resolve()
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    booted = installed
    # Copied in: the container has a /tmp of its own, where a build tree may live.
    shutil.copy(tool, booted.root / "usr/local/bin/log_lines")
    unit = unique_name("wgklog")
    booted.sh(f"systemd-run -q --wait -u {unit} -p StandardError=journal -E WGKEEPER_LOG_FORMAT=journal "
              "/usr/local/bin/log_lines info 'Starting server on :8080' "
              "warning 'Failed to reload configuration: x' "
              "info 'wireguard-go: <3>relayed' fatal 'Failed to load configuration: y'")
    everything = journal_records(booted, "-u", unit, "_TRANSPORT=stdout")
    assert [(r["PRIORITY"], r["MESSAGE"]) for r in everything] == [
        ("6", "Starting server on :8080"), ("4", "Failed to reload configuration: x"),
        ("6", "wireguard-go: <3>relayed"), ("3", "Failed to load configuration: y")]
    failures = booted.sh(f"journalctl -q -o cat -u {unit} -p warning _TRANSPORT=stdout").stdout
    assert failures == "Failed to reload configuration: x\nFailed to load configuration: y\n"


def test_agent_logs_in_the_journal_format_and_stops_as_before(installed):
    booted = installed
    private, _ = genkey()
    write_instance(booted, "wgj", private, 51840, "10.12.0.1/24", [], listen="127.0.0.1:8084")
    booted.sh("chmod 0600 /etc/wgkeeper/wgj.json /etc/default/wgkeeper-wgj;"
              "ip link add wgj type veth peer name wgjpeer && systemctl start wgkeeper@wgj")
    try:
        wait_for(lambda: booted.sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8084/peer",
                                   check=False).stdout == "405", timeout=20, interval=0.2, what="the agent")
        environment = booted.sh("systemctl show -P Environment wgkeeper@wgj").stdout.split()
        for variable in ["WGKEEPER_LOG_FORMAT=journal", "WGKEEPER_RESTORE=1", "WGKEEPER_CONFIG_STRICT=1",
                         "WGKEEPER_REPORT_MODE=continuous"]:
            assert variable in environment, variable
        pid = instance_pid(booted, "wgkeeper@wgj")
        lines = [(r["PRIORITY"], r["MESSAGE"]) for r in journal_records(booted, f"_PID={pid}")]
        assert ("6", "WireGuard interface wgj already exists") in lines
        assert ("6", "Starting server on 127.0.0.1:8084") in lines
        assert not [m for _, m in lines if re.match(r"\d{4}/\d\d/\d\d ", m) or m.startswith("<")], lines

        # systemd sees a stop as it always did: the agent killed by SIGTERM, a clean result. A unit
        # ordered after it keeps it loaded, and so its state readable, once it is inactive.
        holder = unique_name("wgkhold")
        booted.sh(f"systemd-run -q -u {holder} -p After=wgkeeper@wgj.service sleep 120")
        booted.sh("systemctl stop wgkeeper@wgj")
        shown = booted.sh("systemctl show -P Result wgkeeper@wgj; systemctl show -P ExecMainCode wgkeeper@wgj;"
                          "systemctl show -P ExecMainStatus wgkeeper@wgj").stdout.split()
        booted.sh(f"systemctl stop {holder}")
        assert shown == ["success", "2", "15"]  # CLD_KILLED by signal 15
        assert booted.sh("ip link show wgj", check=False).returncode == 0

        # A fatal line is an error in the journal.
        (booted.root / "etc/wgkeeper/wgj.json").write_text("{")
        booted.sh("systemctl start wgkeeper@wgj", check=False)
        wait_for(lambda: [r for r in journal_records(booted, "-u", "wgkeeper@wgj", "-p", "err", "_TRANSPORT=stdout")],
                 timeout=15, interval=0.2, what="the fatal line")
        fatal = journal_records(booted, "-u", "wgkeeper@wgj", "-p", "err", "_TRANSPORT=stdout")
        assert fatal[0]["PRIORITY"] == "3" and fatal[0]["MESSAGE"].startswith("Failed to load configuration: ")
    finally:
        booted.sh("systemctl stop wgkeeper@wgj; systemctl reset-failed wgkeeper@wgj; ip link del wgj", check=False)


def test_journal_warning_shows_exactly_the_agents_failures(installed):
    """A failed reconciliation (a veth is no WireGuard device), a failed reload and a failed report."""
    booted = installed
    private, _ = genkey()
    _, peer = genkey()
    write_instance(booted, "wgw", private, 51841, "10.13.0.1/24", [(peer, ["10.13.0.2/32"])])
    (booted.root / "etc/default/wgkeeper-wgw").write_text(
        'WGKEEPER_OPTS="--listen 127.0.0.1:8085 --reportBandwidthTo http://127.0.0.1:9/report"\n')
    booted.sh("chmod 0600 /etc/wgkeeper/wgw.json /etc/default/wgkeeper-wgw;"
              "ip link add wgw type veth peer name wgwpeer && systemctl start wgkeeper@wgw")
    try:
        pid = instance_pid(booted, "wgkeeper@wgw")
        (booted.root / "etc/wgkeeper/wgw.json").write_text("{")
        booted.sh("systemctl reload wgkeeper@wgw")

        # The first report is due 10 s after the start.
        wait_for(lambda: "Failed to report peer bandwidth: " in booted.sh(
            f"journalctl -q -o cat _PID={pid}").stdout, timeout=20, interval=0.5, what="a failed report")
        shown = booted.sh(f"journalctl -q -o cat -p warning _PID={pid}").stdout.splitlines()
        # The shipped unit restores too: a veth is no device to restore, and each try says so.
        kinds = {line.split(":")[0] for line in shown}
        assert kinds == {"Failed to restore WireGuard interface wgw",
                         "Failed to ensure WireGuard peers", "Failed to reload configuration",
                         "Failed to report peer bandwidth"}, shown
        info = booted.sh(f"journalctl -q -o cat -p info..info _PID={pid}").stdout.splitlines()
        assert info and not [line for line in info if line.startswith("Failed to ")], info
    finally:
        booted.sh("systemctl stop wgkeeper@wgw; ip link del wgw", check=False)


def test_agent_keeps_retrying_with_a_growing_delay(installed):
    """An agent that cannot start (here: a broken configuration, as with a controller that is
    down) is started again past the old limit of 10 tries, each wait longer, up to the most; once
    it was ready, the count starts over."""
    booted = installed
    (booted.root / "etc/wgkeeper/wgr.json").write_text("{")
    # Short steps for the test: 100 ms more before the second restart, at most 400 ms.
    (booted.root / "etc/default/wgkeeper-wgr").write_text(
        'WGKEEPER_OPTS="--listen 127.0.0.1:8086"\nWGKEEPER_RESTART_DELAY_MS="100 400"\n')
    (booted.root / "etc/systemd/system/wgkeeper@wgr.service.d").mkdir(parents=True, exist_ok=True)
    (booted.root / "etc/systemd/system/wgkeeper@wgr.service.d/fast.conf").write_text(
        "[Service]\nRestartSec=100ms\n")
    booted.sh("chmod 0600 /etc/wgkeeper/wgr.json /etc/default/wgkeeper-wgr; systemctl daemon-reload;"
              "systemctl start --no-block wgkeeper@wgr")

    def restarts():
        return int(booted.sh("systemctl show -P NRestarts wgkeeper@wgr").stdout)

    def waits():
        lines = booted.sh("journalctl -q -o cat -u wgkeeper@wgr").stdout.splitlines()
        return [line for line in lines if " in a row: " in line]
    try:
        def twelve():
            assert booted.sh("systemctl show -P ActiveState wgkeeper@wgr").stdout.strip() != "failed"
            # The twelfth start's wait line reaches the journal a moment after its count.
            return restarts() >= 12 and len(waits()) >= 11
        wait_for(twelve, timeout=60, interval=0.2, what="twelve restarts")
        want = [f"Restart {n} in a row: waiting {min(0.1 * 2 ** (n - 2), 0.4):.3f} s more" for n in range(2, 13)]
        assert waits()[:11] == want
        failed = [int(r["__REALTIME_TIMESTAMP"]) / 1e6 for r in
                  journal_records(booted, "-u", "wgkeeper@wgr", "_TRANSPORT=stdout", "-p", "err")]
        gaps = [b - a for a, b in zip(failed, failed[1:])][:11]
        # Before restart n: RestartSec, and from the second on 100 ms doubled each time, at most 400.
        least = [0.1 + (0 if n < 2 else min(0.1 * 2 ** (n - 2), 0.4)) for n in range(1, 12)]
        assert all(gap >= want - 0.01 for gap, want in zip(gaps, least)), list(zip(gaps, least))

        # The controller is back: the next try serves. A crash after that waits as a first one.
        private, _ = genkey()
        write_instance(booted, "wgr", private, 51845, "10.16.0.1/24", [])
        booted.sh("ip link add wgr type veth peer name wgrpeer")
        wait_for(lambda: booted.sh("systemctl is-active wgkeeper@wgr", check=False).stdout.strip() == "active",
                 timeout=15, interval=0.1, what="the agent to serve")
        seen = len(waits())
        (booted.root / "etc/wgkeeper/wgr.json").write_text("{")
        booted.sh(f"kill -KILL {instance_pid(booted, 'wgkeeper@wgr')}")
        wait_for(lambda: len(waits()) >= seen + 2, timeout=15, interval=0.1, what="two more restarts")
        assert waits()[seen:seen + 2] == ["Restart 2 in a row: waiting 0.100 s more",
                                          "Restart 3 in a row: waiting 0.200 s more"]

        # A start by hand counts afresh.
        write_instance(booted, "wgr", private, 51845, "10.16.0.1/24", [])
        booted.sh("systemctl stop wgkeeper@wgr; systemctl start wgkeeper@wgr")
        assert booted.sh("systemctl show -P NRestarts wgkeeper@wgr; systemctl is-active wgkeeper@wgr"
                         ).stdout.split() == ["0", "active"]
    finally:
        booted.sh("systemctl stop wgkeeper@wgr; systemctl reset-failed wgkeeper@wgr; ip link del wgr",
                  check=False)


def userspace_possible(booted):
    if shutil.which("wireguard-go") is None:
        pytest.skip("wireguard-go is not installed")
    if booted.sh("ip link add wgkprobe type wireguard && ip link del wgkprobe", check=False).returncode == 0:
        pytest.skip("the kernel has WireGuard: the agents would not need userspace devices")


def userspace_instance(booted, name, port, api_port):
    private, _ = genkey()
    write_instance(booted, name, private, port, "10.14.0.1/24", [], listen=f"127.0.0.1:{api_port}")
    drop_ins = booted.root / f"etc/systemd/system/wgkeeper@{name}.service.d"
    drop_ins.mkdir(parents=True, exist_ok=True)
    shutil.copy(booted.root / DOC / "userspace-unit.conf", drop_ins)
    booted.sh(f"chmod 0600 /etc/wgkeeper/{name}.json /etc/default/wgkeeper-{name}; systemctl daemon-reload")


def test_userspace_unit_restarts_and_the_agent_stays(installed):
    booted = installed
    userspace_possible(booted)
    userspace_instance(booted, "wgu", 51842, 8087)
    booted.sh("systemctl start wgkeeper@wgu")
    try:
        wait_for(lambda: booted.sh("wg show wgu listen-port", check=False).stdout == "51842\n",
                 timeout=20, interval=0.2, what="the device")
        agent = instance_pid(booted, "wgkeeper@wgu")
        daemon = instance_pid(booted, "wgkeeper-userspace@wgu")
        booted.sh(f"kill -KILL {daemon}")
        wait_for(lambda: booted.sh("systemctl show -P NRestarts wgkeeper-userspace@wgu").stdout.strip() == "1"
                 and booted.sh("systemctl is-active wgkeeper-userspace@wgu", check=False).stdout.strip() == "active",
                 timeout=15, interval=0.1, what="the device's unit to restart")
        assert instance_pid(booted, "wgkeeper-userspace@wgu") not in (daemon, 0)
        wait_for(lambda: booted.sh("ip link show wgu", check=False).returncode == 0, timeout=10,
                 what="the device again")
        assert instance_pid(booted, "wgkeeper@wgu") == agent
        assert booted.sh("systemctl is-active wgkeeper@wgu").stdout.strip() == "active"
    finally:
        booted.sh("systemctl stop wgkeeper@wgu wgkeeper-userspace@wgu", check=False)


def test_purge_removes_instances_and_stops_their_devices(installed, package):
    """Last of the booted tests: it purges the package, and installs it again for any after it."""
    booted = installed
    userspace_possible(booted)
    userspace_instance(booted, "wgp", 51843, 8088)
    private, _ = genkey()
    write_instance(booted, "wgq", private, 51844, "10.15.0.1/24", [], listen="127.0.0.1:8089")
    booted.sh("chmod 0600 /etc/wgkeeper/wgq.json /etc/default/wgkeeper-wgq;"
              "ip link add wgq type veth peer name wgqpeer; systemctl enable --now wgkeeper@wgp wgkeeper@wgq")
    wants = booted.root / "etc/systemd/system/multi-user.target.wants"
    try:
        wait_for(lambda: booted.sh("systemctl is-active wgkeeper-userspace@wgp", check=False).stdout.strip()
                 == "active", timeout=20, interval=0.2, what="the device's unit")
        assert sorted(p.name for p in wants.glob("wgkeeper@*")) == ["wgkeeper@wgp.service", "wgkeeper@wgq.service"]

        # A removal stops the agents, keeps their enablement and leaves the device running.
        booted.sh("dpkg -r wgkeeper >/dev/null")
        assert booted.sh("systemctl is-active wgkeeper@wgp wgkeeper@wgq wgkeeper-userspace@wgp",
                         check=False).stdout.split() == ["inactive", "inactive", "active"]
        assert sorted(p.name for p in wants.glob("wgkeeper@*")) == ["wgkeeper@wgp.service", "wgkeeper@wgq.service"]

        # A purge takes the links and stops the device's unit: nothing of the package runs on.
        booted.sh("dpkg -P wgkeeper >/dev/null")
        assert [p.name for p in wants.glob("wgkeeper*")] == []
        running = booted.sh("systemctl list-units --all --plain --no-legend 'wgkeeper*'").stdout
        assert [line for line in running.splitlines() if " active " in line] == [], running
        assert booted.sh("ip link show wgp", check=False).returncode != 0
        assert (booted.root / "etc/wgkeeper/wgp.json").exists()
    finally:
        booted.sh("ip link del wgq", check=False)
        booted.sh("dpkg -i /root/wgkeeper.deb >/dev/null")
