#!/usr/bin/env bash
# Sessions between two private networks, each behind a NAT router of its own, with the test
# gateway, the NAT observation service and a line relay in a "public" network between them; all
# of it network namespaces, veth pairs and iptables on this machine.
#
#   through-real-nats.sh VELMORA_PEER VELMORA_PATTERN
#
# With port-preserving NATs a session on route DP is punched through both routers; with NATs that
# map every connection to a random port the punch cannot meet, and the session goes through the
# line relay instead, whether asked for or reached by an AUTO session that cannot dial the host
# directly. Each session streams and ends. Exits 77 (skipped) where namespaces or NAT
# rules cannot be made.
set -uo pipefail
peer=$1
pattern=$2

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (running as uid $(id -u))"
command -v iptables >/dev/null || fail "iptables is missing: scripts/setup installs it"

tag=vn$$
pub=$tag-public ra=$tag-router-a rb=$tag-router-b viewer=$tag-viewer host=$tag-host
namespaces=()
pids=()
work=$(mktemp -d)

# Processes first (each by its pid, given up to five seconds to end), then the namespaces, which
# take their veths with them.
cleanup() {
  local status=$? pid ns
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.jsonl "$work"/*.log; do
      [ -s "$log" ] || continue
      echo "--- ${log##*/}"
      tail -n 25 "$log"
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

made=$(ip netns add "$pub" 2>&1) || skip "cannot make a network namespace: $made"
namespaces+=("$pub")
for ns in "$ra" "$rb" "$viewer" "$host"; do
  ip netns add "$ns" || fail "cannot make namespace $ns"
  namespaces+=("$ns")
done
for ns in "${namespaces[@]}"; do ip -n "$ns" link set lo up; done

# link NS1 IF1 ADDRESS1 NS2 IF2 ADDRESS2: a veth pair between two namespaces.
link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || fail "cannot make the veth pair $2/$5"
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$4" addr add "$6" dev "$5" &&
    ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up || fail "cannot set up the veth pair $2/$5"
}
# Public addresses from the documentation ranges; the services answer on one of the public
# namespace's own addresses, which both routers reach.
services=203.0.113.1
link "$pub" to-a 192.0.2.1/24 "$ra" wan 192.0.2.2/24
link "$pub" to-b 198.51.100.1/24 "$rb" wan 198.51.100.2/24
link "$ra" lan 10.1.0.1/24 "$viewer" eth0 10.1.0.2/24
link "$rb" lan 10.2.0.1/24 "$host" eth0 10.2.0.2/24
ip -n "$pub" addr add "$services/32" dev lo
ip -n "$ra" route add default via 192.0.2.1
ip -n "$rb" route add default via 198.51.100.1
ip -n "$viewer" route add default via 10.1.0.1
ip -n "$host" route add default via 10.2.0.1
for ns in "$pub" "$ra" "$rb"; do in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 || fail "cannot forward in $ns"; done

# Each router lets nothing unsolicited in, as a home router does.
for router in "$ra" "$rb"; do
  for chain in INPUT FORWARD; do
    refused=$(in_ns "$router" iptables -A "$chain" -i wan -m conntrack --ctstate NEW -j DROP 2>&1) ||
      skip "the kernel refuses connection tracking rules: $refused"
  done
done
# nat MODE: every router masquerades its private network, keeping source ports where it can
# ("preserving") or choosing a random port for every connection ("random").
nat() {
  local extra=() router refused
  [ "$1" = random ] && extra=(--random-fully)
  for router in "$ra" "$rb"; do
    in_ns "$router" iptables -t nat -F POSTROUTING
    refused=$(in_ns "$router" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE "${extra[@]}" 2>&1) ||
      skip "the kernel refuses NAT rules ($1): $refused"
  done
}
nat preserving

# Waits up to $2 seconds for a line matching $3 in file $1; prints it.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 line
  for _ in $(seq $((seconds * 20))); do
    line=$(grep -m1 -- "$pattern" "$file" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
    sleep 0.05
  done
  return 1
}
field() { sed -n "s/.*\"$2\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" <<<"$1"; }
# start NAME NS COMMAND...: runs in the background with its events in NAME.jsonl.
start() {
  local name=$1 ns=$2
  shift 2
  in_ns "$ns" "$@" >"$work/$name.jsonl" 2>"$work/$name.log" &
  pids+=($!)
}
listening_port() {
  local line
  line=$(wait_for_line "$work/$1.jsonl" 10 '"listening"') || fail "$1 did not start"
  field "$line" port
}

# The relay and the observation service listen on loopback; the public namespace forwards its
# address to them, keeping the source address, which is what the observation service reports.
in_ns "$pub" sysctl -qw net.ipv4.conf.all.route_localnet=1 || fail "cannot route to loopback in $pub"
start observe "$pub" "$peer" observe
start relay "$pub" "$peer" relay
observe_port=$(listening_port observe)
relay_port=$(listening_port relay)
# The engine asks the observation service of the default gateway on its fixed port.
for forward in "34783 $observe_port" "$relay_port $relay_port"; do
  set -- $forward
  refused=$(in_ns "$pub" iptables -t nat -A PREROUTING -d "$services" -p tcp --dport "$1" \
    -j DNAT --to-destination "127.0.0.1:$2" 2>&1) || skip "the kernel refuses NAT rules (forwarding): $refused"
done

# Route DP needs the installation's default gateway, on one of its own ports with TLS.
cat >"$work/installation.json" <<EOF
{"defaultGatewayHost": "$services", "natObservationHost": "$services"}
EOF
export VELMORA_INSTALLATION_FILE=$work/installation.json SSL_CERT_FILE=$work/root.pem
gateway=$services:17984
start gateway "$pub" "$peer" gateway --listen "$gateway" --tls-root "$work/root.pem"
listening_port gateway >/dev/null

# The host shares a moving pattern on a display of its own.
in_ns "$host" Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset +extension XTEST +extension XFIXES \
  +extension DAMAGE 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
[ "$display" != ":" ] || fail "Xvfb did not start"
export DISPLAY=$display
start pattern "$host" "$pattern" --display "$display" --fps 60
wait_for_line "$work/pattern.jsonl" 30 '"animating"' >/dev/null || fail "the pattern did not start"

password=$(od -An -N8 -tu8 /dev/urandom | tr -dc 0-9)
password=p${password:0:10}
start host "$host" "$peer" host --gateway "$gateway" --password "$password" --line-relay "$services:$relay_port"
registered=$(wait_for_line "$work/host.jsonl" 30 '"registered"') || fail "the host did not register"
code=$(field "$registered" code)

host_ends() { grep -c '"event":"end"' "$work/host.jsonl"; }
# session NAME ROUTE: one viewer session from the viewer's network; its exit status.
session() {
  local name=$1 route=$2 status=0
  ends_before=$(host_ends)
  timeout 60 ip netns exec "$viewer" "$peer" view --gateway "$gateway" --target "$code" --password "$password" \
    --route "$route" --frames 20 >"$work/$name.jsonl" 2>"$work/$name.log" || status=$?
  return "$status"
}
# The route of the session's last state, as the viewer reports it.
last_route() { grep -o '"route":"[^"]*"' "$work/$1.jsonl" | tail -n1 | cut -d'"' -f4; }
# Waits for the host to end the last session.
host_ended() {
  for _ in $(seq 200); do
    [ "$(host_ends)" -gt "$ends_before" ] && return 0
    sleep 0.05
  done
  return 1
}
expect_streamed() {
  local name=$1 route=$2
  grep -q '"event":"end".*"reason":"viewer_closed"' "$work/$name.jsonl" || fail "$name: the viewer did not end as asked"
  [ "$(last_route "$name")" = "$route" ] || fail "$name: streamed on route $(last_route "$name"), not $route"
  host_ended || fail "$name: the host did not see the session end"
  echo "$name: $(grep -c '"event":"frame"' "$work/$name.jsonl") frames on route $route, ended cleanly"
}

# 1. Port-preserving NATs: both sides' mappings keep their ports, so the punch meets.
session preserving-dp DP || fail "preserving-dp: the punched session failed"
expect_streamed preserving-dp DP

# 2. Every connection on a random port: the punch cannot meet; the relay carries the session.
nat random
if session random-dp DP; then fail "random-dp: a punch through random-port NATs cannot succeed"; fi
grep -q '"reason":"punch: ' "$work/random-dp.jsonl" || fail "random-dp: the session did not fail on the punch"
echo "random-dp: $(grep -o '"reason":"punch: [^"]*"' "$work/random-dp.jsonl" | tail -n1)"
session random-relay R || fail "random-relay: the relayed session failed"
expect_streamed random-relay R
# A session that leaves the route to the engine starts direct, cannot reach the host's private
# address, and moves to the relay before its first frame.
session random-auto AUTO || fail "random-auto: the automatic session failed"
expect_streamed random-auto R
echo "through real NATs: punched with port-preserving NATs, relayed with random-port NATs"
