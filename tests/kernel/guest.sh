#!/bin/sh
# Runs inside the suite's VM, in the folder that holds the suite's binaries: the kernel tests,
# then the whole agent. The first line tells the host that the guest came up.
set -u
echo "kernel suite: guest kernel $(uname -r)"
if [ ! -d /sys/module/wireguard ]; then
  echo "FAIL the wireguard module is not loaded"; exit 1
fi
echo "kernel suite: module $(grep '^wireguard ' /proc/modules | cut -d' ' -f1-3)"

status=0
t0=$(date +%s)
./kernel_tests --gtest_color=no >kernel_tests.out 2>&1 || status=1
cat kernel_tests.out
# Every case skips outside a VM with the module; here a skip would be a pass in disguise.
if grep -q '^\[  SKIPPED \]' kernel_tests.out; then
  echo "FAIL kernel tests skipped inside the VM"; status=1
fi
echo "kernel suite: kernel_tests took $(($(date +%s) - t0)) s"
sh ./agent_scenario.sh ./wgkeeper ./kernel_http || status=1
exit $status
