#!/bin/sh
# The built agent on a fresh kernel with the WireGuard module, inside the suite's VM. It has to
# create the kernel interface itself (no userspace implementation is offered), address, key and
# raise it, add the configured peers, serve peer changes over loopback and post reports whose
# counters real traffic moved; a second start finds the interface and only reconciles peers.
# The agent runs in namespace kva, its one real peer in kvb; veth joins them.
#   agent_scenario.sh WGKEEPER KERNEL_HTTP
set -u
WGKEEPER=$1 HTTP=$2
IF=wgk0 A=kva B=kvb
API=http://127.0.0.1:8080
W=$(mktemp -d /tmp/agent-scenario.XXXXXX)
unset WGKEEPER_USERSPACE_IMPLEMENTATION WGKEEPER_API_TOKEN WGKEEPER_API_TOKEN_FILE

failures=0
check() {  # check DESCRIPTION COMMAND...
  desc=$1; shift
  if "$@"; then echo "ok   $desc"; else echo "FAIL $desc"; failures=$((failures + 1)); fi
}
same() {  # same FILE EXPECTED: the file's text is exactly EXPECTED (plus a final line feed)
  if [ "$(cat "$1")" = "$2" ]; then return 0; fi
  printf '  want:\n%s\n  got:\n%s\n' "$2" "$(cat "$1")"
  return 1
}
messages() { cut -d' ' -f3- "$1"; }  # log lines without their date and time
inA() { ip netns exec $A "$@"; }

AGENT= SINK= PING=
stop() {  # stop PID: end one process this script started, and reap it
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  stop "$AGENT"; stop "$SINK"; stop "$PING"
  ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT

# Starts the agent with a configuration file and waits until the control API answers.
start_agent() {  # start_agent CONFIG [EXTRA OPTIONS]
  config=$1; shift
  : >"$W/agent.err"; : >"$W/agent.out"
  # Not through inA: $! must be the agent itself (ip netns exec execs it), not a subshell.
  ip netns exec $A "$WGKEEPER" --config "$config" --interface $IF --listen 127.0.0.1:8080 "$@" \
    >"$W/agent.out" 2>"$W/agent.err" &
  AGENT=$!
  i=0
  while [ $i -lt 150 ]; do
    if ! kill -0 "$AGENT" 2>/dev/null; then
      echo "  the agent ended early:"; cat "$W/agent.err"; AGENT=; return 1
    fi
    if inA "$HTTP" request GET $API/peer 2>/dev/null | head -n1 | grep -qx 405; then return 0; fi
    sleep 0.1; i=$((i + 1))
  done
  echo "  the control API did not answer within 15 s"; cat "$W/agent.err"; return 1
}

urlencode_key() { printf '%s' "$1" | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g'; }

t0=$(date +%s)
# ---- two namespaces joined by veth; the far peer is a kernel link configured with wg ----
ip netns add $A && ip netns add $B || exit 1
ip -n $A link set lo up
ip -n $B link set lo up
ip link add kv-a netns $A type veth peer name kv-b netns $B
ip -n $A addr add 192.0.2.1/24 dev kv-a && ip -n $A link set kv-a up
ip -n $B addr add 192.0.2.2/24 dev kv-b && ip -n $B link set kv-b up

AGENT_PRIV=$(wg genkey); AGENT_PUB=$(echo "$AGENT_PRIV" | wg pubkey)
B_PRIV=$(wg genkey); B_PUB=$(echo "$B_PRIV" | wg pubkey)
C_PUB=$(wg genkey | wg pubkey)
D_PUB=$(wg genkey | wg pubkey)
E_PUB=$(wg genkey | wg pubkey)

echo "$B_PRIV" >"$W/b.key"
ip -n $B link add wgp type wireguard
ip netns exec $B wg set wgp private-key "$W/b.key" listen-port 51821 \
  peer "$AGENT_PUB" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
ip -n $B addr add 198.51.100.2/24 dev wgp && ip -n $B link set wgp up

cat >"$W/config.json" <<EOF
{"privateKey":"$AGENT_PRIV","listenPort":51820,"ipAddress":"198.51.100.1/24",
 "peers":[{"publicKey":"$B_PUB","allowedIps":["198.51.100.2/32"]},
          {"publicKey":"$C_PUB","allowedIps":["203.0.113.0/24","2001:db8:c::/48"]}]}
EOF

# ---- first start: a fresh host ----
ip netns exec $A "$HTTP" sink 9099 "$W/reports" 90 &
SINK=$!
if ! start_agent "$W/config.json" --reportBandwidthTo http://127.0.0.1:9099/report; then
  echo "FAIL the agent did not come up"; exit 1
fi
echo "agent up after $(($(date +%s) - t0)) s"
messages "$W/agent.err" >"$W/log"
check "startup log: created, addressed, configured, peers added, serving" same "$W/log" \
"Created WireGuard interface $IF
Assigned IP address 198.51.100.1/24 to interface $IF
WireGuard interface $IF created and configured
Peer $B_PUB added successfully
Peer $C_PUB added successfully
Starting server on 127.0.0.1:8080"
ip -n $A -d link show $IF >"$W/link"
check "the interface is a kernel wireguard link" grep -q '^ *wireguard' "$W/link"
check "no userspace implementation's socket" [ ! -e /var/run/wireguard/$IF.sock ]
check "the interface is up" grep -q '<.*,UP[,>]' "$W/link"
ip -n $A -o -4 addr show dev $IF | tr -s ' ' >"$W/addr"
check "the address with its broadcast" grep -q "inet 198.51.100.1/24 brd 198.51.100.255 scope global $IF" "$W/addr"
inA wg show $IF private-key >"$W/out"
check "the private key" same "$W/out" "$AGENT_PRIV"
inA wg show $IF listen-port >"$W/out"
check "the listen port" same "$W/out" 51820
inA wg show $IF allowed-ips >"$W/out"
check "the configured peers with their networks, in configuration order" same "$W/out" \
"$B_PUB	198.51.100.2/32
$C_PUB	203.0.113.0/24 2001:db8:c::/48"

# ---- the control API over loopback ----
inA "$HTTP" request POST $API/peer \
  "{\"publicKey\":\"$D_PUB\",\"allowedIps\":[\"2001:db8:d::/48\",\"198.18.0.5/15\"]}" >"$W/out"
check "POST /peer answers 201" same "$W/out" '201
{"status":"Peer added successfully"}'
inA wg show $IF allowed-ips | grep -F "$D_PUB" >"$W/out"
check "the added peer has its networks in order, host bits cleared" same "$W/out" "$D_PUB	2001:db8:d::/48 198.18.0.0/15"
inA "$HTTP" request DELETE "$API/peer?public_key=$(urlencode_key "$C_PUB")" >"$W/out"
check "DELETE /peer answers 200" same "$W/out" '200
{"status":"Peer removed successfully"}'
inA "$HTTP" request DELETE "$API/peer?public_key=$(urlencode_key "$D_PUB")" >/dev/null
inA wg show $IF peers >"$W/out"
check "only the configured peer with traffic is left" same "$W/out" "$B_PUB"
messages "$W/agent.err" | tail -n 3 >"$W/log"
check "peer changes logged" same "$W/log" \
"Peer $D_PUB added successfully
Peer $C_PUB removed successfully
Peer $D_PUB removed successfully"

# ---- traffic through the tunnel while a report measures it ----
# The first report starts 10 s after the agent; measuring its one peer takes 5 s more.
ip netns exec $B ping -q -c 150 -i 0.2 -s 1000 198.51.100.1 >"$W/ping" 2>&1 &
PING=$!
report=
i=0
while [ $i -lt 400 ] && [ -z "$report" ]; do
  report=$(grep -F "\"publicKey\":\"$B_PUB\"" "$W/reports" 2>/dev/null | grep -v '"bytesIn":0,' | head -n1)
  sleep 0.1; i=$((i + 1))
done
echo "report: ${report:-none within 40 s} (after $(($(date +%s) - t0)) s)"
bytes_in=$(echo "$report" | sed -n 's/.*"bytesIn":\([^,]*\),.*/\1/p')
bytes_out=$(echo "$report" | sed -n 's/.*"bytesOut":\([^}]*\)}.*/\1/p')
positive() { awk -v v="$1" 'BEGIN { exit !(v + 0 > 0 && v + 0 < 1) }'; }
check "report shape: one entry, the traffic peer" \
  sh -c 'echo "$1" | grep -qE "^\[\{\"publicKey\":\"[A-Za-z0-9+/]{43}=\",\"bytesIn\":[0-9.e-]+,\"bytesOut\":[0-9.e-]+\}\]$"' - "$report"
check "bytes in moved by traffic (${bytes_in:-?} MiB)" positive "${bytes_in:-0}"
check "bytes out moved by traffic (${bytes_out:-?} MiB)" positive "${bytes_out:-0}"
check "the report was acknowledged on standard output" grep -qx "Bandwidth data sent successfully" "$W/agent.out"
stop "$PING"; PING=
stop "$AGENT"; AGENT=
stop "$SINK"; SINK=

# ---- second start: the interface exists, only peers are reconciled ----
cat >"$W/config2.json" <<EOF
{"privateKey":"$(wg genkey)","listenPort":51999,"ipAddress":"198.51.100.77/24",
 "peers":[{"publicKey":"$E_PUB","allowedIps":["2001:db8:e::/48"]}]}
EOF
if start_agent "$W/config2.json"; then
  messages "$W/agent.err" >"$W/log"
  check "restart log: exists, stale peer removed, new one added" same "$W/log" \
"WireGuard interface $IF already exists
Peer $B_PUB removed successfully
Peer $E_PUB added successfully
Starting server on 127.0.0.1:8080"
  inA wg show $IF private-key >"$W/out"
  check "restart keeps the private key" same "$W/out" "$AGENT_PRIV"
  inA wg show $IF listen-port >"$W/out"
  check "restart keeps the listen port" same "$W/out" 51820
  ip -n $A -o -4 addr show dev $IF | wc -l >"$W/out"
  check "restart adds no address" same "$W/out" 1
  inA wg show $IF allowed-ips >"$W/out"
  check "restart leaves the configured peers" same "$W/out" "$E_PUB	2001:db8:e::/48"
else
  check "the agent restarted" false
fi
stop "$AGENT"; AGENT=

# ---- third start, with restores on: what others do to the interface is undone ----
# waits up to SECONDS for a line of the log after its first MARK lines
MARK=0
wait_line() {  # wait_line SECONDS TEXT
  i=0
  while [ $i -lt $(($1 * 10)) ]; do
    if tail -n +$((MARK + 1)) "$W/agent.err" | cut -d' ' -f3- | grep -qxF "$2"; then return 0; fi
    sleep 0.1; i=$((i + 1))
  done
  echo "  no line \"$2\" within $1 s:"; messages "$W/agent.err" | tail -n 12; return 1
}
# a handshake first, which emulation makes slow, and a far end that may still try its old
# session until its own rekey timer (15 s): one answered ping within 25 s
tunnel_works() {
  # The far end would keep using a session from before the event for a while: it starts afresh.
  ip netns exec $B wg set wgp peer "$AGENT_PUB" remove
  ip netns exec $B wg set wgp peer "$AGENT_PUB" allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51820
  i=0
  while [ $i -lt 25 ]; do
    if ip netns exec $B ping -q -c 1 -W 1 198.51.100.1 >/dev/null 2>&1; then return 0; fi
    i=$((i + 1))
  done
  return 1
}
desired_device() {
  [ "$(inA wg show $IF private-key)" = "$AGENT_PRIV" ] &&
    [ "$(inA wg show $IF listen-port)" = 51820 ] &&
    ip -n $A -o -4 addr show dev $IF | grep -q "inet 198.51.100.1/24" &&
    ip -n $A link show $IF | grep -q '<.*,UP[,>]' &&
    [ "$(inA wg show $IF allowed-ips | sort)" = "$(printf '%s\t198.51.100.2/32\n%s\t203.0.113.0/24 2001:db8:c::/48\n' "$B_PUB" "$C_PUB" | sort)" ]
}
if WGKEEPER_RESTORE=1 start_agent "$W/config.json"; then
  check "with restores on, a device as configured is left alone at start" \
    sh -c '! cut -d" " -f3- "$1" | grep -q "^Restoring"' - "$W/agent.err"
  check "the tunnel carries traffic before any event" tunnel_works
  for event in "link deleted:ip -n $A link del $IF:interface removed:5" \
               "key removed:ip netns exec $A wg set $IF private-key /dev/null:private key missing:15" \
               "port changed:ip netns exec $A wg set $IF listen-port 51999:listen port changed:15"; do
    name=${event%%:*}; rest=${event#*:}
    cmd=${rest%%:*}; rest=${rest#*:}
    reason=${rest%%:*}; within=${rest#*:}
    MARK=$(wc -l <"$W/agent.err")
    $cmd
    check "$name: restored for \"$reason\"" wait_line "$within" "Restoring WireGuard interface $IF: $reason"
    check "$name: restore done" wait_line 10 "Restored WireGuard interface $IF with 2 peers"
    check "$name: the device is as configured again" desired_device
    check "$name: the tunnel carries traffic again" tunnel_works
  done
else
  check "the agent started with restores on" false
fi
stop "$AGENT"; AGENT=

echo "agent scenario: $failures failures, $(($(date +%s) - t0)) s"
[ "$failures" = 0 ]
