#!/usr/bin/env bash
# fetch-kernel.sh DIR [PACKAGE] - put a Debian kernel (image + modules) into DIR without
# installing it: apt-get download, dpkg-deb -x, depmod -b. Installing would run initramfs and
# bootloader hooks for a kernel nobody boots on this host. Idempotent, and safe to run twice at
# once: DIR appears whole or not at all. Prints DIR.
# PACKAGE defaults to linux-image-6.12-cloud-amd64, a metapackage resolved to the versioned
# image package the mirror has now (it keeps only the current kernel ABI).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: fetch-kernel.sh DIR [PACKAGE]" >&2; exit 2; }
dir=$1 pkg=${2:-linux-image-6.12-cloud-amd64}
if [ -e "$dir/.complete" ]; then echo "$dir"; exit 0; fi
for tool in apt-get dpkg-deb depmod; do
  command -v "$tool" >/dev/null || { echo "fetch-kernel: $tool missing" >&2; exit 1; }
done

resolve() { apt-cache depends "$pkg" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }
real=$(resolve || true)
if [ -z "$real" ] && [ "$(id -u)" = 0 ]; then   # no package lists yet on a fresh machine
  apt-get update -q >/dev/null 2>&1 || true
  real=$(resolve || true)
fi
[ -n "$real" ] || real=$pkg

tmp=$(mktemp -d /tmp/fetch-kernel.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 777 "$tmp"   # apt-get download drops privileges to _apt when it can write there
(cd "$tmp" && apt-get download -q "$real" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
deb=$(ls "$tmp"/*.deb 2>/dev/null | head -n1 || true)
[ -n "$deb" ] || { echo "fetch-kernel: download of $real failed" >&2; exit 1; }
mkdir -p "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
ver=$(ls "$tmp/root/lib/modules" | head -n1)
depmod -b "$tmp/root" "$ver"   # the .deb ships no modules.dep; its postinst would make it
: >"$tmp/root/.complete"
mkdir -p "$(dirname "$dir")"
mv -T "$tmp/root" "$dir" 2>/dev/null || [ -e "$dir/.complete" ] || { echo "fetch-kernel: cannot create $dir" >&2; exit 1; }
echo "$dir"
