#!/bin/sh
# bench/kernel-run's guest side: runs inside the kernel VM, in the folder bench/kernel-run staged
# (agents, clients, configuration files), and prints one "RESULT TAG JSON" line per measurement
# and the strace summaries as "STRACE TAG LINE". The host makes the table.
# Environment: AGENTS (names of agent binaries here, e.g. "after before"), ROUNDS, CHANGES,
# WGSET, STRACE_CHANGES, RECONCILE ("SIZE:ROUNDS ..."), SCRAPE_ROUNDS, SCRAPE_DUMPS.
set -u
B=$(pwd)
T=$B/kernel_tool
W=$(mktemp -d /tmp/kernel-bench.XXXXXX)
PIDS=
trap 'for p in $PIDS; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$W"' EXIT
result() { printf 'RESULT %s %s\n' "$1" "$2"; }
fail() { echo "FAIL $*"; exit 1; }
odd() { [ $(($1 % 2)) = 1 ]; }
reversed() { out=; for x in $1; do out="$x $out"; done; echo $out; }

# Starts agent $1 on interface $2 with config $3, control API on port $4 (extra env in $5),
# and waits until it answers: its PID in $STARTED.
start_agent() {
  env ${5:-} "$B/$1" --config "$3" --interface "$2" --listen 127.0.0.1:"$4" 2>>"$W/$1-$2.err" &
  STARTED=$!
  PIDS="$PIDS $STARTED"
  i=0
  until "$B/latency_client" -n 1 tcp:"$4" get >/dev/null 2>&1; do
    kill -0 "$STARTED" 2>/dev/null || { cat "$W/$1-$2.err"; fail "agent $1 ended early"; }
    i=$((i + 1)); [ $i -lt 600 ] || fail "agent $1 did not serve"
    sleep 0.1
  done
}
stop_pid() { kill "$1"; wait "$1" 2>/dev/null; }
peers() { wg show "$1" peers | wc -l; }

echo "kernel bench: guest kernel $(uname -r), $(nproc) CPUs"

# ---- changes: each agent on a device of its own, against the raw client and wg set ---------
port=18080
for a in $AGENTS; do
  ip link add "c-$a" type wireguard || fail "ip link add"
  start_agent "$a" "c-$a" "$B/changes.json" $port
  eval "PID_$a=$STARTED PORT_$a=$port"
  port=$((port + 1))
done
ip link add c-raw type wireguard
ip link add c-wgset type wireguard
# The relay: the raw client's change behind the same HTTP hops an agent makes (client, server,
# kernel, server, client), with nothing else; measured as an agent is.
ip link add c-relay type wireguard
"$B/relay" $port c-relay 2 2>>"$W/relay.err" &
PID_relay=$! PORT_relay=$port
PIDS="$PIDS $PID_relay"
i=0
until "$B/latency_client" -n 1 tcp:"$PORT_relay" get >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 600 ] || { cat "$W/relay.err"; fail "relay did not serve"; }
  sleep 0.1
done

# The latencies come from one connection that sends a GET (405) before each change; the CPU of
# those GETs, measured on their own right after, is taken off the changes' share.
measure_agent() {  # agent round
  eval "pid=\$PID_$1 port=\$PORT_$1"
  c0=$("$T" cpu "$pid")
  "$B/latency_client" -n "$CHANGES" -b 30 tcp:"$port" mixed >"$W/lc" 2>/dev/null || fail "changes through $1"
  c1=$("$T" cpu "$pid")
  "$B/latency_client" -n "$CHANGES" tcp:"$port" get >/dev/null 2>&1 || fail "GETs of $1"
  c2=$("$T" cpu "$pid")
  result "changes-$1 $2" "{\"lc\":$(cat "$W/lc"),\"cpu\":$((c1 - c0)),\"cpu_get\":$((c2 - c1))}"
}
measure_raw() {
  result "changes-raw $1" "$("$T" change c-raw "$CHANGES")" || fail "raw changes"
  # The log line a change writes, beside the agents' own logs.
  result "logwrite $1" "$("$T" logwrite "$W/logwrite.log" "$CHANGES")" || fail "log writes"
}
measure_wgset() { result "changes-wgset $1" "$("$T" wgset c-wgset "$B/keys.txt" "$WGSET")" || fail "wg set"; }

r=0
while [ $r -lt "$ROUNDS" ]; do
  if odd $r; then
    measure_wgset $r; measure_raw $r; measure_agent relay $r
    for a in $(reversed "$AGENTS"); do measure_agent "$a" $r; done
  else
    for a in $AGENTS; do measure_agent "$a" $r; done
    measure_agent relay $r; measure_raw $r; measure_wgset $r
  fi
  r=$((r + 1))
done
for d in $(echo "$AGENTS" | tr ' ' '\n' | sed 's/^/c-/') c-raw c-wgset c-relay; do
  [ "$(peers "$d")" = 0 ] || fail "$d holds peers after the change rounds"
done

# ---- system calls per request, counted by strace (after the timed rounds: it slows the
# process it traces) ------------------------------------------------------------------------
if command -v strace >/dev/null; then
  for a in $AGENTS; do
    eval "pid=\$PID_$a port=\$PORT_$a"
    # A run of no requests counts what attaching and the connection cost, to take off.
    for run in changes:"$STRACE_CHANGES" get:"$STRACE_CHANGES" changes:0; do
      kind=${run%%:*} n=${run#*:}
      strace -f -c -o "$W/st" -p "$pid" 2>/dev/null &
      s=$!
      sleep 1
      "$B/latency_client" -n "$n" -b 31 tcp:"$port" $kind >/dev/null 2>&1 ||
        fail "strace round of $a"
      sleep 0.2
      kill -INT $s; wait $s 2>/dev/null
      sed "s/^/STRACE $a-$kind-$n /" "$W/st"
    done
  done
  for n in "$STRACE_CHANGES" 0; do
    strace -f -c -o "$W/st" "$T" change c-raw "$n" >/dev/null || fail "strace of the raw client"
    sed "s/^/STRACE raw-$n /" "$W/st"
  done
else
  echo "kernel bench: no strace in the VM"
fi
for a in $AGENTS relay; do eval "stop_pid \$PID_$a"; done

# ---- startup reconciliation onto an empty device and with nothing to do, vs wg syncconf -----
for entry in $RECONCILE; do
  n=${entry%%:*} rounds=${entry#*:}
  r=0
  while [ $r -lt "$rounds" ]; do
    # Fresh devices each round: deleting one with many peers costs minutes under emulation.
    for a in $AGENTS sync; do ip link add "r$n-$a$r" type wireguard || fail "ip link add"; done
    agent_rows() {
      for a in $AGENTS; do
        line=$("$T" timeline "$W/rec-$a.err" 1200 -- "$B/$a" --config "$B/rec$n.json" \
          --interface "r$n-$a$r" --listen 127.0.0.1:18090) || { tail "$W/rec-$a.err"; fail "$a reconciling $n"; }
        result "reconcile-$1-$a-$n $r" "$line"
      done
    }
    sync_row() {
      result "reconcile-$1-sync-$n $r" "$("$T" timeit -- wg syncconf "r$n-sync$r" "$B/rec$n.conf")" ||
        fail "wg syncconf of $n"
    }
    if odd $r; then
      sync_row empty; agent_rows empty; sync_row same; agent_rows same
    else
      agent_rows empty; sync_row empty; agent_rows same; sync_row same
    fi
    for a in $AGENTS sync; do
      [ "$(peers "r$n-$a$r")" = "$n" ] || fail "r$n-$a$r does not hold $n peers"
    done
    r=$((r + 1))
  done
done

# ---- a metrics scrape at 10,000 peers against wg show dump and a raw dump -------------------
# A device per agent, since an agent keeps its interface to itself; the same peers on each.
mport=18180
for a in $AGENTS; do
  ip link add "m-$a" type wireguard
  wg syncconf "m-$a" "$B/rec10000.conf" || fail "wg syncconf for the scrape"
  start_agent "$a" "m-$a" "$B/rec10000.json" $((mport + 50)) "WGKEEPER_METRICS_LISTEN=127.0.0.1:$mport"
  eval "SPID_$a=$STARTED MPORT_$a=$mport"
  mport=$((mport + 1))
done
scrape_agents() {
  for a in $1; do
    eval "p=\$MPORT_$a"
    got=$("$T" get "$p" /metrics "$SCRAPE_DUMPS") || fail "scrape of $a"
    result "scrape-$a $2" "$got"
    # The same bytes moved over loopback by themselves, right after.
    bytes=$(echo "$got" | sed -n 's/.*"bytes":\([0-9]*\).*/\1/p')
    result "send-$a $2" "$("$T" send "$bytes" "$SCRAPE_DUMPS")" || fail "send of $a"
  done
}
# The agent's own dump through its client (blocking, as a scrape makes it), by device_probe.
probe_agents() {
  for a in $1; do
    [ -x "$B/probe-$a" ] || continue
    out=$("$B/probe-$a" "m-$FIRST" header "$SCRAPE_DUMPS") || fail "device_probe of $a"
    us=$(echo "$out" | sed -n 's/^query_us //p')
    [ -n "$us" ] || fail "device_probe of $a"
    # An older probe has no streamed form.
    st=$(echo "$out" | sed -n 's/^stream_us //p')
    result "probe-$a $2" "{\"us\":$us,\"stream\":${st:-null}}"
  done
}
scrape_wg() {
  i=0 all=
  while [ $i -lt "$SCRAPE_DUMPS" ]; do
    t=$("$T" timeit -- wg show "m-$FIRST" dump) || fail "wg show dump"
    all="$all${all:+,}$(echo "$t" | sed 's/[^0-9]//g')"
    i=$((i + 1))
  done
  result "scrape-wg $1" "{\"dump\":[$all]}"
}
FIRST=${AGENTS%% *}
r=0
while [ $r -lt "$SCRAPE_ROUNDS" ]; do
  if odd $r; then
    result "scrape-raw $r" "$("$T" dump "m-$FIRST" "$SCRAPE_DUMPS")"; scrape_wg $r
    probe_agents "$(reversed "$AGENTS")" $r; scrape_agents "$(reversed "$AGENTS")" $r
  else
    scrape_agents "$AGENTS" $r; probe_agents "$AGENTS" $r; scrape_wg $r
    result "scrape-raw $r" "$("$T" dump "m-$FIRST" "$SCRAPE_DUMPS")"
  fi
  r=$((r + 1))
done
echo "kernel bench: done"
