#!/usr/bin/env bash
# The kernel suite: boots one qemu VM with a stock Debian kernel and its WireGuard module, and
# runs guest.sh there against the given binaries.
#   run-suite.sh KERNEL_TESTS KERNEL_HTTP WGKEEPER
# Exit 0 passed, 1 failed, 77 skipped: this machine cannot run the VM at all (no qemu or
# helpers, no kernel package, the VM does not come up). Once the guest is up, every failure is
# a failure. Environment: WGKEEPER_KERNEL_DIR (a fetched kernel root; default under /tmp),
# WGKEEPER_KERNEL_PACKAGE, RUN_IN_VM_CACHE, and WGKEEPER_KERNEL_REQUIRED=1 for machines that must
# run the suite, where a skip becomes a failure.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
VM=$HERE/../../tools/kernel-vm
[ $# -eq 3 ] || { echo "usage: run-suite.sh KERNEL_TESTS KERNEL_HTTP WGKEEPER" >&2; exit 2; }

skip() {
  if [ "${WGKEEPER_KERNEL_REQUIRED:-0}" = 1 ]; then echo "FAILED: kernel suite cannot run: $*"; exit 1; fi
  echo "SKIPPED: kernel suite: $*"; exit 77
}

missing=()
for tool in qemu-system-x86_64 cpio readelf dash zstd xz; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then missing+=("static busybox"); fi
[ ${#missing[@]} -eq 0 ] || skip "missing ${missing[*]} (scripts/setup --kernel-vm installs them)"

package=${WGKEEPER_KERNEL_PACKAGE:-linux-image-6.12-cloud-amd64}
kernel=${WGKEEPER_KERNEL_DIR:-/tmp/wgkeeper-kernel-vm/$package}
if ! fetched=$("$VM/fetch-kernel.sh" "$kernel" "$package" 2>&1); then
  skip "no kernel package to boot: $(echo "$fetched" | grep . | tail -n1)"
fi

# Only what the guest needs goes into its RAM: the binaries without debug sections, the scripts.
stage=$(mktemp -d /tmp/wgkeeper-kernel-suite.XXXXXX)
trap 'rm -rf "$stage" "$stage.out" "$stage.err"' EXIT
for bin in "$@"; do
  objcopy --strip-debug "$bin" "$stage/$(basename "$bin")" || cp "$bin" "$stage/"
done
cp "$HERE/guest.sh" "$HERE/agent_scenario.sh" "$stage/"

started=$(date +%s)
"$VM/run-in-vm.sh" -k "$kernel" -m 512M -t 600 -f -d "$stage" -C "$stage" 'sh ./guest.sh' \
  2> >(tee "$stage.err" >&2) | tee "$stage.out"
rc=${PIPESTATUS[0]}
wait  # for the stderr tee
echo "kernel suite: run-in-vm took $(($(date +%s) - started)) s, status $rc"
if ! grep -q '^kernel suite: guest kernel' "$stage.out"; then
  skip "the VM did not come up: $(grep -a '^run-in-vm: ' "$stage.err" | head -n1)"
fi
case $rc in
  0) exit 0 ;;
  124) echo "kernel suite: FAILED, the VM timed out"; exit 1 ;;
  125) echo "kernel suite: FAILED, the guest crashed or hung up"; exit 1 ;;
  *) exit 1 ;;
esac
