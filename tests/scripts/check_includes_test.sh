#!/usr/bin/env bash
# The include check passes on the tree and fails on each kind of upward include planted in a copy
# of it: a .cpp and a .hpp, quotes and angle brackets, a "../" path, and side by side folders.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/check-includes" "$root/src" >/dev/null

plant() {
  local file="$1" line="$2"
  rm -rf "$work/src"
  cp -r "$root/src" "$work/src"
  printf '%s\n' "$line" >>"$work/src/$file"
  if "$root/scripts/check-includes" "$work/src" >/dev/null 2>"$work/err"; then
    echo "not caught: $line in $file" >&2
    exit 1
  fi
  grep -q "src/$file includes" "$work/err" || { cat "$work/err" >&2; exit 1; }
}

plant device/rtnl.cpp '#include "metrics/agent_metrics.hpp"'
plant device/client.hpp '#include "agent/agent.hpp"'
plant api/server.cpp '#include <agent/peers.hpp>'
plant device/client.cpp '#include "../agent/agent.hpp"'
plant device/netns.cpp '#include "api/router.hpp"'
plant outbound/http_client.cpp '#include "config/config.hpp"'
plant agent/report/report.cpp '#include "admin/admin_routes.hpp"'
echo "check-includes: passes on the tree, fails on every planted upward include"
