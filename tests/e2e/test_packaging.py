"""The Debian package and the install tree: what they hold, that the packaged binary runs, that
systemd accepts the unit and its example drop-ins, and that the manual renders cleanly.

The package is built with cpack from the configured build directory into a temporary folder and
unpacked with dpkg-deb; nothing is installed on the host.
"""

import base64
import binascii
import gzip
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, run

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
