"""The container image, built from the Containerfile with podman and run the way README.md tells:
in a network namespace of the test's own, with CAP_NET_ADMIN alone, the token from a secret and
probes on the metrics port. `podman stop` ends it at once and leaves the interface in place.

The image's base (Debian bookworm-slim) cannot be pulled here, so an equivalent one is made with
mmdebstrap from this machine's Debian sources, cached under the build directory, and imported
under the name the Containerfile's FROM gives. podman keeps its images and containers in the
test's own folders and never touches the machine's container storage.
"""

import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, genkey, in_netns, unique_name, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces and podman")

CONTAINERFILE = ROOT / "Containerfile"
CACHE = BUILD / "e2e-cache"
IMAGE = "localhost/wgkeeper-e2e"
# What makes the base slim, as Debian's own bookworm-slim leaves these out.
SLIM = ["path-exclude=/usr/share/man/*", "path-exclude=/usr/share/doc/*",
        "path-include=/usr/share/doc/*/copyright", "path-exclude=/usr/share/locale/*",
        "path-exclude=/usr/share/info/*"]


def base_name():
    match = re.search(r"(?m)^FROM (\S+)$", CONTAINERFILE.read_text())
    assert match, "the Containerfile has no FROM line"
    return match.group(1)


def debian_sources():
    """This machine's apt source files for Debian bookworm, which mmdebstrap copies."""
    apt = Path("/etc/apt")
    files = [apt / "sources.list", *sorted((apt / "sources.list.d").glob("*.list")),
             *sorted((apt / "sources.list.d").glob("*.sources"))]
    found = [f for f in files if f.is_file() and re.search(r"(?m)^[^#\n]*\bbookworm\b", f.read_text())
             and "debian" in f.read_text()]
    assert found, "no apt source for Debian bookworm on this machine"
    return found


def cached_base(tmp_path):
    """A tar of a minimal Debian bookworm, made once per set of sources and kept in the build dir."""
    sources = debian_sources()
    # A mirror frozen in time serves Release files past their Valid-Until.
    options = ["--variant=minbase", "--aptopt=Acquire::Check-Valid-Until \"false\"",
               *[f"--dpkgopt={o}" for o in SLIM]]
    key = hashlib.sha256(json.dumps([options, [f.read_text() for f in sources]]).encode()).hexdigest()
    tar = CACHE / f"debian-bookworm-slim-{key[:16]}.tar"
    if tar.exists():
        return tar
    if shutil.which("mmdebstrap") is None:
        pytest.fail("mmdebstrap is not installed (scripts/setup --package installs it)")
    made = tmp_path / "base.tar"
    done = subprocess.run(["mmdebstrap", "--quiet", *options, "--format=tar", "bookworm", str(made),
                           *map(str, sources)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    CACHE.mkdir(parents=True, exist_ok=True)
    for old in CACHE.glob("debian-bookworm-slim-*.tar"):
        old.unlink()
    shutil.move(made, tar)
    return tar


class Podman:
    """podman with storage, state and settings of the test's own."""

    def __init__(self, base):
        self.base = base
        for d in ["root", "run", "tmp"]:
            (base / d).mkdir()
        self.conf = base / "containers.conf"
        # Limits the containers can have anywhere: without CAP_SYS_RESOURCE podman can raise
        # neither its own limits nor its containers' to its higher defaults, and keeps 32768.
        limits = [f"{name}={value}:{value}" for name, value in
                  [("nofile", min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 32768)),
                   ("nproc", min(resource.getrlimit(resource.RLIMIT_NPROC)[1], 32768))]]
        self.write_conf(limits, None)
        self.limits = limits

    def write_conf(self, limits, runtime):
        text = "[containers]\ndefault_ulimits = %s\n" % json.dumps(limits)
        if runtime:
            text += f'[engine]\nruntime = "{runtime}"\n'
        self.conf.write_text(text)

    def argv(self, *args):
        b = self.base
        return ["podman", "--root", str(b / "root"), "--runroot", str(b / "run"), "--tmpdir",
                str(b / "tmp"), "--storage-driver", "overlay", "--events-backend", "file", *args]

    def __call__(self, *args, check=True, timeout=120, **kw):
        done = subprocess.run(self.argv(*args), capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, CONTAINERS_CONF=str(self.conf)), **kw)
        if check:
            assert done.returncode == 0, f"podman {' '.join(args)}: {done.stderr}"
        return done

    def choose_runtime(self, image):
        """The default OCI runtime, or runc where that cannot run containers here (crun refuses a
        cgroup hierarchy that mixes v1 with controllers on v2)."""
        errors = []
        for runtime in [None, "runc"]:
            if runtime and shutil.which(runtime) is None:
                continue
            self.write_conf(self.limits, runtime)
            tried = self("run", "--rm", "--network", "none", image, "true", check=False)
            if tried.returncode == 0:
                return
            errors.append(f"{runtime or 'default runtime'}: {tried.stderr.strip()}")
        pytest.skip("podman cannot run containers on this machine: " + "; ".join(errors))

    def close(self):
        self("rm", "--all", "--force", "--time", "0", check=False)
        self("rmi", "--all", "--force", check=False)
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    if shutil.which("podman") is None:
        pytest.skip("podman is not installed (scripts/setup --package installs it)")
    for program in ["cpack", "dpkg-deb"]:
        if shutil.which(program) is None:
            pytest.fail(f"{program} is missing (scripts/setup --package installs it)")
    work = tmp_path_factory.mktemp("image")
    podman = Podman(Path(tmp_path_factory.mktemp("podman")))
    try:
        started = time.monotonic()
        tar = cached_base(work)
        podman("import", str(tar), base_name(), timeout=300)
        podman.choose_runtime(base_name())
        context = work / "context"
        packed = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD.resolve() / "CPackConfig.cmake"),
                                 "-B", str(context)], capture_output=True, text=True, timeout=300, cwd=work)
        assert packed.returncode == 0, packed.stdout + packed.stderr
        # The build's apt reaches this machine's mirror as the machine's own apt does.
        podman("build", "--network", "host", "--pull=never", "-t", IMAGE, "-f", str(CONTAINERFILE),
               str(context), timeout=600)
        print(f"image made in {time.monotonic() - started:.1f} s")
        yield podman
    finally:
        podman.close()


def http(ns, port, method="GET", path="/", body=None, token=None):
    def call():
        argv = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "--max-time", "5"]
        if token:
            argv += ["-H", f"Authorization: Bearer {token}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", body]
        done = subprocess.run(argv + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                              timeout=10)
        if done.returncode != 0:
            return None
        text, _, code = done.stdout.rpartition("\n")
        return int(code), text
    return in_netns(ns, call)


def container_pid(podman, name):
    return int(podman("inspect", "-f", "{{.State.Pid}}", name).stdout.strip())


def stop_and_time(podman, name):
    """Seconds until the agent's process is gone after `podman stop` began, and the exit code."""
    pid = container_pid(podman, name)
    start = time.monotonic()
    # The default grace of 10 s: an agent that ignored SIGTERM would be killed only then (137).
    stopping = subprocess.Popen(podman.argv("stop", name), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, CONTAINERS_CONF=str(podman.conf)))

    def gone():
        try:
            return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] == "Z"
        except FileNotFoundError:
            return True
    wait_for(gone, timeout=15, interval=0.01, what="the agent to end")
    ended = time.monotonic() - start
    assert stopping.wait(30) == 0, stopping.stderr.read()
    code = int(podman("inspect", "-f", "{{.State.ExitCode}}", name).stdout.strip())
    return ended, code


def run_args(name, ns, config, extra=()):
    """The README's run line, with a namespace of the test's own for --network."""
    return ["run", "-d", "--name", name, "--network", f"ns:/var/run/netns/{ns.name}",
            "--cap-drop", "all", "--cap-add", "NET_ADMIN",
            "-v", f"{config}:/etc/wgkeeper/config.json:ro", *extra, IMAGE]


def test_image_serves_a_device_of_the_host_and_stops_at_once(image, netns_factory, tmp_path):
    podman = image
    ns = netns_factory("wgkct")
    ifname = ns.start_wireguard_go()
    private, _ = genkey()
    _, peer = genkey()
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"privateKey": private, "listenPort": 51830, "ipAddress": "10.71.0.1/24",
                                  "peers": [{"publicKey": peer, "allowedIps": ["10.71.0.2/32"]}]}))
    token = "ct-" + os.urandom(8).hex()
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    secret = unique_name("wgktok")
    podman("secret", "create", secret, str(token_file))
    name = unique_name("wgkc")
    podman(*run_args(name, ns, config, [
        "-v", "/run/wireguard:/run/wireguard", "--secret", secret,
        "-e", f"WGKEEPER_API_TOKEN_FILE=/run/secrets/{secret}",
        "-e", "WGKEEPER_METRICS_LISTEN=127.0.0.1:9586"]),
        "--config", "/etc/wgkeeper/config.json", "--interface", ifname, "--listen", "127.0.0.1:8080")

    def ready():
        assert podman("inspect", "-f", "{{.State.Running}}", name).stdout.strip() == "true", \
            podman("logs", name).stderr
        return http(ns, 9586, path="/readyz") == (200, "ready\n")
    wait_for(ready, timeout=20, interval=0.1, what="the readiness probe")
    assert http(ns, 9586, path="/healthz") == (200, "ok\n")
    # The agent alone is the container: PID 1, with CAP_NET_ADMIN and nothing else.
    status = podman("exec", name, "cat", "/proc/1/status").stdout
    assert "CapEff:\t0000000000001000\n" in status and "CapBnd:\t0000000000001000\n" in status
    assert podman("exec", name, "cat", "/proc/1/comm").stdout == "wgkeeper\n"

    _, added = genkey()
    body = json.dumps({"publicKey": added, "allowedIps": ["10.71.0.3/32"]})
    assert http(ns, 8080, "POST", "/peer", body) == (401, "Unauthorized\n")
    assert http(ns, 8080, "POST", "/peer", body, token) == (201, '{"status":"Peer added successfully"}\n')
    peers = ns.wg_dump(ifname)["peers"]
    assert {k: v["allowed_ips"] for k, v in peers.items()} == {peer: ["10.71.0.2/32"], added: ["10.71.0.3/32"]}
    assert sorted(podman("exec", name, "wg", "show", ifname, "peers").stdout.split()) == sorted([peer, added])

    log = podman("logs", name).stderr
    ended, code = stop_and_time(podman, name)
    assert ended < 2.0
    assert code == 128 + signal.SIGTERM
    assert podman("logs", name).stderr == log
    assert ns.link_exists(ifname)
    assert sorted(ns.wg_dump(ifname)["peers"]) == sorted([peer, added])
    podman("secret", "rm", secret)


def test_image_makes_a_userspace_device_with_the_tun_device(image, netns_factory, tmp_path):
    """Without WireGuard in the host's kernel: the image's wireguard-go makes the device, inside
    the container, so the device ends with it."""
    podman = image
    ns = netns_factory("wgkcu")
    ifname = unique_name("wgkcu")
    private, public = genkey()
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"privateKey": private, "listenPort": 51831, "ipAddress": "10.72.0.1/24",
                                  "peers": []}))
    name = unique_name("wgkcu")
    podman(*run_args(name, ns, config, [
        "--device", "/dev/net/tun", "-e", "WGKEEPER_USERSPACE_IMPLEMENTATION=wireguard-go"]),
        "--config", "/etc/wgkeeper/config.json", "--interface", ifname, "--listen", "127.0.0.1:8080")
    wait_for(lambda: "Starting server on 127.0.0.1:8080\n" in podman("logs", name).stderr,
             timeout=20, interval=0.1, what="the agent to serve")
    shown = podman("exec", name, "wg", "show", ifname, "dump").stdout.split("\t")
    assert (shown[1], shown[2]) == (public, "51831")
    assert [a["local"] for a in ns.addresses(ifname)[0]["addr_info"] if a["family"] == "inet"] == ["10.72.0.1"]

    ended, code = stop_and_time(podman, name)
    assert ended < 2.0 and code == 128 + signal.SIGTERM
    assert not ns.link_exists(ifname)
