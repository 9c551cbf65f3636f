#!/usr/bin/env bash
# run-in-vm.sh - run a shell command as root inside a throwaway qemu VM that boots a Debian
# kernel with the real WireGuard module, pass its stdout and stderr back, exit with its status.
#
# The initramfs is two concatenated cpio archives: a cached base (static busybox, the modules,
# iproute2's ip, wg, dash, /init) and a small per-run overlay (the -d/-b files with their ldd
# libraries, the command). The command's stdout, stderr and exit status come back over three
# virtio-serial ports backed by files; the kernel console goes to a log shown with -v or when
# the VM fails.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: run-in-vm.sh -k KERNEL [options] [--] 'shell command'
  -k KERNEL         the root that fetch-kernel.sh made, or a bzImage with -M
                    (default $RUN_IN_VM_KERNEL)
  -M MODDIR         module tree for a bare bzImage (default: lib/modules/<version> in the -k root)
  -d DIR            copy host DIR to the same path in the VM; every executable or .so ELF in it
                    brings the libraries ldd lists (repeatable)
  -b FILE           copy host FILE to the same path, with its ldd libraries (repeatable)
  -e NAME=VALUE     environment variable for the command (repeatable)
  -C DIR            working directory of the command in the VM (default /)
  -m MEM            guest memory (default 256M; the initramfs lives in it)
  -s N              guest CPUs (default 2)
  -a kvm|tcg|auto   accelerator (default auto: kvm only when it can run a stock kernel, else tcg)
  -t SECS           kill the VM after SECS (default 600), exit 124
  -f                stream the command's output while it runs (default: print it at the end)
  -v                show progress and the VM console on stderr
Exit status: the command's; 124 on timeout; 125 when the VM or the setup failed.
Inside: wireguard, tun and veth loaded, lo up, /run/netns, iproute2 ip, wg, busybox applets;
the command runs under dash with stdin /dev/null and RUN_IN_VM=1.
Cache: $RUN_IN_VM_CACHE or /tmp/run-in-vm-cache (keyed by content, safe to share and delete).
EOF
}

die() { echo "run-in-vm: $*" >&2; exit 125; }

KERNEL=${RUN_IN_VM_KERNEL:-} MODDIR= MEM=256M SMP=2 ACCEL=auto TIMEOUT=600
CACHE=${RUN_IN_VM_CACHE:-/tmp/run-in-vm-cache}
VERBOSE=0 FOLLOW=0 GUEST_CWD=/
# virtio_pci and virtio_console carry the output ports; some flavours build them in (then skipped)
DIRS=() FILES=() ENVS=() MODS=(virtio_pci virtio_console wireguard tun veth)

while getopts ":k:M:d:b:e:C:m:s:a:t:fvh" opt; do
  case $opt in
    k) KERNEL=$OPTARG ;;
    M) MODDIR=$OPTARG ;;
    d) DIRS+=("$OPTARG") ;;
    b) FILES+=("$OPTARG") ;;
    e) [[ $OPTARG == [A-Za-z_]*=* ]] || die "-e wants NAME=VALUE"; ENVS+=("$OPTARG") ;;
    C) GUEST_CWD=$OPTARG ;;
    m) MEM=$OPTARG ;;
    s) SMP=$OPTARG ;;
    a) ACCEL=$OPTARG ;;
    t) TIMEOUT=$OPTARG ;;
    f) FOLLOW=1 ;;
    v) VERBOSE=1 ;;
    h) usage; exit 0 ;;
    :) die "option -$OPTARG needs a value (see -h)" ;;
    *) die "unknown option -$OPTARG (see -h)" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { usage >&2; exit 125; }
COMMAND=$1

T0=$(date +%s%N)
say() { [ "$VERBOSE" = 1 ] || return 0; printf 'run-in-vm: [%5d ms] %s\n' $((($(date +%s%N) - T0) / 1000000)) "$*" >&2; }

for tool in qemu-system-x86_64:qemu-system-x86 cpio:cpio readelf:binutils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} missing (apt-get install ${tool#*:})"
done
BUSYBOX=
for b in /usr/bin/busybox /bin/busybox; do
  if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi
done
[ -n "$BUSYBOX" ] || die "no static busybox (apt-get install busybox-static)"
# Debian's static busybox sh runs its own applets before PATH, so under it "ip" would be
# busybox's ip (no netns) even with iproute2 present: the guest's /bin/sh is dash.
SHELL_BIN=$(command -v dash) || die "dash missing (apt-get install dash)"

# ---- kernel and modules ---------------------------------------------------
[ -n "$KERNEL" ] || die "no kernel: give -k (tools/kernel-vm/fetch-kernel.sh makes one)"
if [ -d "$KERNEL" ]; then   # root of an extracted linux-image .deb
  root=$KERNEL
  KERNEL=$(ls -1 "$root"/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n1)
  [ -n "$KERNEL" ] || die "no boot/vmlinuz-* under $root"
  [ -n "$MODDIR" ] || MODDIR=$root/lib/modules/${KERNEL##*/vmlinuz-}
fi
[ -r "$KERNEL" ] || die "cannot read kernel $KERNEL"
kver_of_image() {  # the version string the bzImage setup header points at
  local off
  [ "$(dd if="$1" bs=1 skip=$((0x202)) count=4 2>/dev/null)" = HdrS ] || return 1
  off=$(od -An -tu2 -j $((0x20e)) -N2 "$1" | tr -d ' ')
  [ -n "$off" ] && [ "$off" -gt 0 ] || return 1
  dd if="$1" bs=1 skip=$((off + 0x200)) count=200 2>/dev/null | tr '\0' '\n' | head -n1 | cut -d' ' -f1
}
KVER=$(kver_of_image "$KERNEL") || die "cannot read the version of $KERNEL (not a bzImage?)"
[ -n "$MODDIR" ] || die "no module tree for a bare kernel image: give -M"
[ -r "$MODDIR/modules.dep" ] || die "no $MODDIR/modules.dep (after dpkg-deb -x run: depmod -b ROOT $KVER)"

# ---- copying host files with their libraries -------------------------------
is_elf() { [ "$(head -c4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }
libs_of() {  # the libraries and dynamic loader ldd lists; nothing for static files
  local out
  out=$(ldd "$1" 2>/dev/null) || return 0
  if grep -q '=> not found' <<<"$out"; then
    echo "run-in-vm: warning: $1: $(grep '=> not found' <<<"$out" | tr -s ' \t' ' ')" >&2
  fi
  awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' <<<"$out"
}
# Both archives are built on the same merged-/usr skeleton: a real "lib" directory in the overlay
# would replace the base's lib -> usr/lib symlink and break the dynamic loader.
skeleton() {
  mkdir -p "$1"/usr/bin "$1"/usr/sbin "$1"/usr/lib "$1"/usr/lib64
  ln -sfn usr/bin "$1"/bin; ln -sfn usr/sbin "$1"/sbin
  ln -sfn usr/lib "$1"/lib; ln -sfn usr/lib64 "$1"/lib64
}
put_file() {  # put_file ROOT HOSTPATH: copy to the same path, dereferencing symlinks
  mkdir -p "$1$(dirname "$2")"
  cp -L --preserve=mode "$2" "$1$2"
}
put_with_libs() {  # put_with_libs ROOT HOSTPATH
  local l
  put_file "$1" "$2"
  for l in $(libs_of "$2"); do [ -e "$1$l" ] || put_file "$1" "$l"; done
}
mkcpio() {  # mkcpio DIR OUT
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet) >"$2"
}

# ---- the image to boot: the uncompressed vmlinux (PVH entry) when there is one -------
# Under TCG the bzImage's own decompressor costs ~2 s, and qemu boots an ELF vmlinux that has a
# PVH note directly. It is extracted once from the bzImage payload and cached.
mkdir -p "$CACHE"
BOOT_IMAGE=$KERNEL
extract_vmlinux() {  # extract_vmlinux BZIMAGE OUT
  local setup off len magic tmp=$2.$$
  setup=$(( ($(od -An -tu1 -j $((0x1f1)) -N1 "$1" | tr -d ' ') + 1) * 512 ))
  off=$(od -An -tu4 -j $((0x248)) -N4 "$1" | tr -d ' ')
  len=$(od -An -tu4 -j $((0x24c)) -N4 "$1" | tr -d ' ')
  magic=$(tail -c +$((setup + off + 1)) "$1" | head -c4 | od -An -tx1 | tr -d ' ')
  case $magic in
    28b52ffd) tail -c +$((setup + off + 1)) "$1" | head -c "$len" | zstd -qdc ;;
    fd377a58) tail -c +$((setup + off + 1)) "$1" | head -c "$len" | xz -qdc ;;
    1f8b08*)  tail -c +$((setup + off + 1)) "$1" | head -c "$len" | gzip -qdc ;;
    *) return 1 ;;
  esac >"$tmp" 2>/dev/null || true
  # kept only if it is an ELF with a Xen PHYS32_ENTRY (PVH) note
  if is_elf "$tmp" && readelf -n "$tmp" 2>/dev/null | grep -q 'Unknown note type: (0x00000012)'; then
    mv -f "$tmp" "$2"
  else
    rm -f "$tmp"; return 1
  fi
}
VMLINUX=$CACHE/vmlinux-$KVER-$(stat -L -c '%s-%Y' "$KERNEL")
if [ ! -s "$VMLINUX" ] && [ ! -e "$VMLINUX.none" ]; then
  say "extracting vmlinux from $KERNEL for PVH boot"
  extract_vmlinux "$KERNEL" "$VMLINUX" || { : >"$VMLINUX.none"; say "no PVH vmlinux, booting the bzImage"; }
fi
if [ -s "$VMLINUX" ]; then BOOT_IMAGE=$VMLINUX; fi

# ---- base initramfs (cached) --------------------------------------------
EXTRA_BINS=(/usr/sbin/ip "$SHELL_BIN")
if command -v wg >/dev/null; then EXTRA_BINS+=("$(command -v wg)"); fi
key_input() {
  sha256sum "${BASH_SOURCE[0]}"
  echo "$KVER ${MODS[*]}"
  stat -L -c '%n %s %Y' "$KERNEL" "$MODDIR/modules.dep" "$BUSYBOX"
  local b l
  for b in "${EXTRA_BINS[@]}"; do
    stat -L -c '%n %s %Y' "$b"
    for l in $(libs_of "$b"); do stat -L -c '%n %s %Y' "$l"; done
  done
}
BASE=$CACHE/base-$(key_input | sha256sum | cut -c1-16).cpio

build_base() {
  local R=$1 m name rel out f a line b
  skeleton "$R"
  mkdir -p "$R"/{proc,sys,dev,run,tmp,root,etc,mnt,var,run-in-vm} "$R/etc/run-in-vm"
  chmod 1777 "$R/tmp"; ln -sfn ../run "$R/var/run"
  for b in "${EXTRA_BINS[@]}"; do put_with_libs "$R" "$b"; done
  cp "$BUSYBOX" "$R/usr/bin/busybox"
  ln -sfn "$SHELL_BIN" "$R/usr/bin/sh"
  for a in $("$BUSYBOX" --list-full); do
    case $a in linuxrc|*/init) continue ;; esac
    [ -e "$R/$a" ] || [ -L "$R/$a" ] || ln -s /usr/bin/busybox "$R/$a"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$R/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$R/etc/group"
  printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >"$R/etc/hosts"
  printf 'passwd: files\ngroup: files\nhosts: files\n' >"$R/etc/nsswitch.conf"
  : >"$R/etc/resolv.conf"

  # Modules through modules.dep, depth first so that dependencies load first.
  declare -A DEP BYNAME SEEN
  while IFS= read -r line; do
    rel=${line%%:*}; DEP[$rel]=${line#*:}
    name=${rel##*/}; name=${name%%.ko*}; BYNAME[${name//-/_}]=$rel
  done <"$MODDIR/modules.dep"
  ORDER=()
  visit() {
    local d
    [ -z "${SEEN[$1]:-}" ] || return 0; SEEN[$1]=1
    for d in ${DEP[$1]}; do visit "$d"; done
    ORDER+=("$1")
  }
  for m in "${MODS[@]}"; do
    name=${m//-/_}
    if [ -n "${BYNAME[$name]:-}" ]; then visit "${BYNAME[$name]}"
    elif grep -qE "/(${m}|${name})\.ko$" "$MODDIR/modules.builtin" 2>/dev/null; then :
    else echo "run-in-vm: module $m is neither in $MODDIR/modules.dep nor built in" >&2; return 1; fi
  done
  local mdir=/lib/modules/$KVER
  mkdir -p "$R$mdir"
  : >"$R/etc/run-in-vm/modules"
  for rel in "${ORDER[@]}"; do   # decompressed: busybox insmod cannot read .ko.xz
    out=$R$mdir/${rel%.xz}; out=${out%.zst}; out=${out%.gz}
    mkdir -p "$(dirname "$out")"
    case $rel in
      *.xz) xz -dc "$MODDIR/$rel" >"$out" ;;
      *.zst) zstd -qdc "$MODDIR/$rel" >"$out" ;;
      *.gz) gzip -dc "$MODDIR/$rel" >"$out" ;;
      *) cp "$MODDIR/$rel" "$out" ;;
    esac
    echo "${out#"$R"}" >>"$R/etc/run-in-vm/modules"
  done

  cat >"$R/init" <<'INIT'
#!/bin/sh
# PID 1 of the run-in-vm guest.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME=/root TERM=dumb TMPDIR=/tmp RUN_IN_VM=1
up() { echo "run-in-vm: guest uptime $(cut -d' ' -f1 /proc/uptime)s, $*" >/dev/console; }
mount -t proc proc /proc
up "init started"
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /run/netns
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# /tmp and /run stay on the writable initramfs root: a tmpfs there would hide overlay files
ln -sf /proc/self/fd /dev/fd; ln -sf fd/0 /dev/stdin; ln -sf fd/1 /dev/stdout; ln -sf fd/2 /dev/stderr
MODERR=
while read -r m; do insmod "$m" 2>/dev/null || MODERR="$MODERR ${m##*/}"; done </etc/run-in-vm/modules
hostname vm
ip link set lo up
# the virtio-serial ports show up asynchronously; find them by name
OUT= ERR= RC= i=0
while :; do
  for p in /sys/class/virtio-ports/*; do
    [ -e "$p/name" ] || continue
    case $(cat "$p/name") in
      rivm.out) OUT=/dev/${p##*/} ;; rivm.err) ERR=/dev/${p##*/} ;; rivm.rc) RC=/dev/${p##*/} ;;
    esac
  done
  [ -n "$OUT" ] && [ -n "$ERR" ] && [ -n "$RC" ] && break
  i=$((i + 1)); [ $i -lt 2000 ] || { echo "run-in-vm: virtio ports missing" >/dev/console; reboot -f; }
  usleep 5000
done
[ -z "$MODERR" ] || echo "run-in-vm: warning: insmod failed for:$MODERR (see dmesg)" | tee /dev/console >"$ERR"
. /run-in-vm/env
cd "$(cat /run-in-vm/cwd)" || echo "run-in-vm: no directory $(cat /run-in-vm/cwd) in the VM" >"$ERR"
up "running the command"
sh /run-in-vm/cmd </dev/null >"$OUT" 2>"$ERR"
echo $? >"$RC"
up "command done"
reboot -f   # qemu runs with -no-reboot, so the reset ends it
INIT
  chmod 755 "$R/init"
}

if [ ! -s "$BASE" ]; then
  say "building base initramfs $BASE (kernel $KVER)"
  B=$(mktemp -d "$CACHE/build.XXXXXX")
  set +e; ( set -e; build_base "$B/root"; mkcpio "$B/root" "$B/base.cpio" ); brc=$?; set -e
  [ "$brc" = 0 ] || { rm -rf "$B"; die "base initramfs build failed"; }
  mv -f "$B/base.cpio" "$BASE"; rm -rf "$B"   # atomic, so concurrent runs share it safely
  say "base initramfs: $(du -h "$BASE" | cut -f1)"
else
  say "cached base initramfs $BASE"
fi

# ---- per-run overlay ------------------------------------------------------
T=$(mktemp -d /tmp/run-in-vm.XXXXXX)
QPID= WPID=
cleanup() {
  if [ -n "$QPID" ]; then kill "$QPID" 2>/dev/null || true; fi
  if [ -n "$WPID" ]; then kill "$WPID" 2>/dev/null || true; fi
  if [ "${RUN_IN_VM_KEEP:-0}" = 1 ]; then echo "run-in-vm: kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

O=$T/ovl
skeleton "$O"; mkdir -p "$O/run-in-vm"
for d in "${DIRS[@]}"; do
  [ -d "$d" ] || die "-d $d: not a directory"
  src=$(cd "$d" && pwd)
  mkdir -p "$O$src"; cp -a "$src/." "$O$src/"
  while IFS= read -r -d '' f; do
    is_elf "$f" || continue
    for l in $(libs_of "$f"); do [ -e "$O$l" ] || put_file "$O" "$l"; done
  done < <(find "$src" -type f \( -perm /111 -o -name '*.so*' \) -print0)
done
for f in "${FILES[@]}"; do
  [ -f "$f" ] || die "-b $f: no such file"
  case $f in /*) ;; *) f=$(pwd)/$f ;; esac
  put_with_libs "$O" "$f"
done
printf '%s\n' "$COMMAND" >"$O/run-in-vm/cmd"
printf '%s\n' "$GUEST_CWD" >"$O/run-in-vm/cwd"
for e in "${ENVS[@]}"; do
  v=${e#*=}; printf "export %s='%s'\n" "${e%%=*}" "${v//\'/\'\\\'\'}"
done >"$O/run-in-vm/env"
mkcpio "$O" "$T/ovl.cpio"
cat "$BASE" "$T/ovl.cpio" >"$T/initrd"   # the kernel unpacks concatenated archives in turn
say "initrd: $(du -h "$T/initrd" | cut -f1)"

# ---- boot ---------------------------------------------------------------
# /dev/kvm can be a software hypervisor (kvm-pvm) that opens fine but cannot run a stock
# kernel: it fails on the first instruction it cannot emulate. Real KVM shows vmx or svm.
kvm_usable() {
  { exec 9<>/dev/kvm; } 2>/dev/null || return 1
  exec 9>&-
  grep -qwE 'vmx|svm' /proc/cpuinfo && [ ! -d /sys/module/kvm_pvm ]
}
case $ACCEL in
  auto) if kvm_usable; then ACCEL=kvm; else ACCEL=tcg; fi ;;
  kvm|tcg) ;;
  *) die "-a wants kvm, tcg or auto" ;;
esac
if [ "$ACCEL" = kvm ]; then ACC=(-accel kvm -cpu host); else ACC=(-accel tcg,thread=multi -cpu max); fi
# Serial console, quiet, exit on panic. The rest only skips work that costs seconds under TCG and
# that WireGuard does not need: crypto API self-tests (it uses lib/crypto), BTF kfunc
# registration, jitterentropy and kdf108 self-tests (getrandom is seeded from RDRAND, which
# -cpu max has), encrypted keys, the read-only remap of kernel data.
APPEND="console=ttyS0 rdinit=/init panic=-1 quiet loglevel=4 8250.nr_uarts=1 i8042.noaux i8042.nokbd"
APPEND+=" mitigations=off tsc=reliable cryptomgr.notests rodata=off"
APPEND+=" initcall_blacklist=bpf_tcp_ca_kfunc_init,bpf_dummy_struct_ops_init,crypto_kdf108_init,init_encrypted,jent_mod_init"
: >"$T/stdout"; : >"$T/stderr"; : >"$T/rc"; : >"$T/console"
say "booting $KVER ($([ "$BOOT_IMAGE" = "$KERNEL" ] && echo bzImage || echo PVH vmlinux)) with $ACCEL, $SMP cpu, $MEM"
# ioeventfd=off: a guest write to a port reaches the file before the guest's next instruction,
# so nothing is lost when the guest resets right after.
timeout --kill-after=5 "$TIMEOUT" qemu-system-x86_64 \
  -nographic -nodefaults -no-user-config -no-reboot -monitor none \
  -machine q35 "${ACC[@]}" -smp "$SMP" -m "$MEM" \
  -kernel "$BOOT_IMAGE" -initrd "$T/initrd" -append "$APPEND" \
  -chardev file,id=con,path="$T/console" -serial chardev:con \
  -device virtio-serial-pci,id=vs,ioeventfd=off \
  -chardev file,id=out,path="$T/stdout" -device virtserialport,bus=vs.0,chardev=out,name=rivm.out \
  -chardev file,id=err,path="$T/stderr" -device virtserialport,bus=vs.0,chardev=err,name=rivm.err \
  -chardev file,id=rc,path="$T/rc" -device virtserialport,bus=vs.0,chardev=rc,name=rivm.rc \
  </dev/null >"$T/qemu.log" 2>&1 &
QPID=$!
if [ "$ACCEL" = kvm ]; then   # a KVM that cannot emulate an instruction hangs the VM: stop early
  ( while kill -0 "$QPID" 2>/dev/null; do
      if grep -q 'KVM internal error' "$T/qemu.log"; then kill "$QPID"; break; fi
      sleep 0.5
    done ) &
  WPID=$!
fi
TAILS=()
if [ "$VERBOSE" = 1 ]; then tail -n +1 -f --pid=$QPID "$T/console" >&2 & TAILS+=($!); fi
if [ "$FOLLOW" = 1 ]; then
  tail -c +1 -f --pid=$QPID "$T/stdout" & TAILS+=($!)
  tail -c +1 -f --pid=$QPID "$T/stderr" >&2 & TAILS+=($!)
fi
QRC=0; wait "$QPID" || QRC=$?
QPID=
if [ -n "$WPID" ]; then kill "$WPID" 2>/dev/null || true; wait "$WPID" 2>/dev/null || true; WPID=; fi
for p in "${TAILS[@]}"; do wait "$p" || true; done
say "VM exited (qemu status $QRC)"
if [ "$FOLLOW" = 0 ]; then cat "$T/stdout"; cat "$T/stderr" >&2; fi

RC=$(tr -dc '0-9' <"$T/rc")
[ -z "$RC" ] || exit "$RC"
if [ "$QRC" = 124 ] || [ "$QRC" = 137 ]; then
  echo "run-in-vm: timed out after ${TIMEOUT}s; console tail:" >&2; tail -n 30 "$T/console" >&2; exit 124
fi
echo "run-in-vm: the VM ended without an exit status (qemu status $QRC)" >&2
if grep -q 'KVM internal error' "$T/qemu.log"; then
  echo "run-in-vm: KVM could not run this kernel (a software /dev/kvm such as kvm-pvm?); use -a tcg" >&2
fi
tail -n 20 "$T/qemu.log" >&2; echo "--- console tail:" >&2; tail -n 40 "$T/console" >&2
exit 125
