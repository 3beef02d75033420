#!/usr/bin/env bash
# The benchmark run: builds the programs it needs, fetches the Debian peers, then, for each server
# (mossgate, ngircd, inspircd, ircd-hybrid and the fan-out relay that stands for the machine's
# ceiling), starts it fresh REPS times and runs every scenario of bench/loadgen against it (idle and
# memory, connect, latency, throughput at 32 and at 400 bytes), takes the median of each figure
# and writes docs/BENCHMARKS.md with the machine, the versions, one table per scenario and the
# two plots docs/bench-throughput.png and docs/bench-latency.png. The measuring runs, where root
# may, in a private network and mount namespace: only loopback exists there, /etc/resolv.conf
# names a stub resolver on 127.0.0.1, so no server can send anything off the machine. A peer
# that cannot be fetched or started is reported as such in the tables; it does not fail the run.
# Every loop is bounded and every load generator run has a time limit.
#
# Knobs (environment): BENCH_REPS (3), BENCH_SERVERS, BENCH_MESSAGES (10000 per client),
# BENCH_WINDOW (64), BENCH_LATENCY_SECONDS (5), BENCH_IDLE_SECONDS (10), BENCH_NO_DOC (set: do
# not touch docs/, print the tables only), BENCH_REPORT_ONLY (set: no measuring, write the report
# again from the last run's raw lines).
set -uo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT_DIR="$(cd "$BENCH_DIR/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
export BENCH_DIR ROOT_DIR BUILD_DIR
REPS="${BENCH_REPS:-3}"
SERVERS="${BENCH_SERVERS:-mossgate ngircd inspircd ircd-hybrid ceiling}"
MESSAGES="${BENCH_MESSAGES:-10000}"
WINDOW="${BENCH_WINDOW:-64}"
LATENCY_SECONDS="${BENCH_LATENCY_SECONDS:-5}"
IDLE_SECONDS="${BENCH_IDLE_SECONDS:-10}"
OUT_DIR="${BENCH_OUT:-$BUILD_DIR/bench-results}"
RESULTS="$OUT_DIR/results.txt"
LOADGEN="$BUILD_DIR/bench/loadgen"
DNS_STUB="$BUILD_DIR/bench/dns_stub"
export REPS SERVERS MESSAGES WINDOW LATENCY_SECONDS IDLE_SECONDS OUT_DIR RESULTS LOADGEN DNS_STUB

# shellcheck source=bench/servers.sh
source "$BENCH_DIR/servers.sh"

say() { echo "bench: $*" >&2; }

# --- The measuring phase (possibly inside the private namespace) -----------------------------

run_loadgen() {
  local name="$1" limit="$2"
  shift 2
  "$LOADGEN" --port "$SERVER_PORT" --pid "$SERVER_PID" --label "$name" --timeout "$limit" "$@"
}

# Between two load generator runs: the old clients' slots are freed and the port listens again.
settle() {
  sleep 0.5
  wait_listening "$SERVER_PORT" 5 || true
}

run_set() {
  local name="$1" rep="$2"
  if ! start_server "$name"; then
    echo "rep=$rep label=$name status=unavailable reason=\"$SERVER_ERROR\""
    say "$name: $SERVER_ERROR"
    return
  fi
  local line
  line="$(run_loadgen "$name" $((IDLE_SECONDS + 15)) --scenario idle --duration "$IDLE_SECONDS")"
  echo "rep=$rep $line"
  settle
  line="$(run_loadgen "$name" 15 --scenario connect)"
  echo "rep=$rep $line"
  settle
  line="$(run_loadgen "$name" $((LATENCY_SECONDS + 15)) --scenario latency \
    --duration "$LATENCY_SECONDS" --rate 200 --size 32)"
  echo "rep=$rep $line"
  for size in 32 400; do
    settle
    line="$(run_loadgen "$name" 20 --scenario throughput --messages "$MESSAGES" --size "$size" \
      --window "$WINDOW")"
    echo "rep=$rep $line"
  done
  if ! alive "$SERVER_PID"; then
    echo "rep=$rep label=$name status=died reason=\"the server was gone at the end of the set\""
  fi
  stop_server
}

measure() {
  local stub_pid=""
  if [ "${BENCH_NS:-0}" = 1 ]; then
    ip link set lo up || say "cannot bring loopback up in the namespace"
    if [ -x "$DNS_STUB" ]; then
      "$DNS_STUB" --host 127.0.0.1 --port 53 --max-seconds 3600 </dev/null >/dev/null 2>&1 &
      stub_pid=$!
    fi
    local resolv="$OUT_DIR/resolv.conf"
    echo "nameserver 127.0.0.1" >"$resolv"
    mount --bind "$resolv" /etc/resolv.conf || say "cannot point resolv.conf at the stub"
    # ircd-hybrid loads its modules from the path it was built with; show the unpacked ones
    # there, for this namespace only.
    local hybrid_lib="$PEERS/ircd-hybrid/usr/lib"
    if [ -d "$hybrid_lib/ircd-hybrid" ] && [ ! -d /usr/lib/ircd-hybrid ]; then
      mount -t overlay overlay -o "lowerdir=/usr/lib:$hybrid_lib" /usr/lib ||
        say "cannot show ircd-hybrid's modules under /usr/lib"
    fi
  fi
  : >"$RESULTS"
  local name rep
  for name in $SERVERS; do
    for rep in $(seq 1 "$REPS"); do
      say "$name, run $rep of $REPS"
      run_set "$name" "$rep" | tee -a "$RESULTS" | cut -c1-160 >&2
    done
  done
  if [ -n "$stub_pid" ]; then
    kill -TERM "$stub_pid" 2>/dev/null
    wait "$stub_pid" 2>/dev/null
  fi
}

if [ "${BENCH_PHASE:-}" = measure ]; then
  measure
  exit 0
fi
if [ "${BENCH_PHASE:-}" = shell ]; then
  # For profiling by hand: the same namespace set-up, then the given command.
  if [ "${BENCH_NS:-0}" = 1 ]; then
    ip link set lo up
    "$DNS_STUB" --host 127.0.0.1 --port 53 --max-seconds 3600 </dev/null >/dev/null 2>&1 &
    echo "nameserver 127.0.0.1" >"$OUT_DIR/resolv.conf"
    mount --bind "$OUT_DIR/resolv.conf" /etc/resolv.conf
    if [ -d "$PEERS/ircd-hybrid/usr/lib/ircd-hybrid" ] && [ ! -d /usr/lib/ircd-hybrid ]; then
      mount -t overlay overlay -o "lowerdir=/usr/lib:$PEERS/ircd-hybrid/usr/lib" /usr/lib
    fi
  fi
  "$@"
  status=$?
  jobs -p | while read -r job; do kill -TERM "$job" 2>/dev/null; done
  exit "$status"
fi

# --- Preparation (outside any namespace: it needs the package archive) ----------------------

START_TIME=$(date +%s)
mkdir -p "$OUT_DIR"
NAMESPACE_NOTE="${BENCH_NAMESPACE_NOTE:-}"
if [ -z "${BENCH_REPORT_ONLY:-}" ]; then
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT_DIR" -B "$BUILD_DIR" >/dev/null || say "cmake configure failed"
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target loadgen fanout_relay dns_stub >/dev/null ||
    { say "cannot build the benchmark programs"; exit 1; }
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target mossgate >/dev/null ||
    say "mossgate does not build; it is reported as unavailable"
  "$BENCH_DIR/fetch-peers.sh" || say "fetch-peers failed; the peers are reported as unavailable"
  if ! command -v gnuplot >/dev/null && [ "$(id -u)" = 0 ]; then
    say "installing gnuplot-nox for the plots"
    (apt-get install -y -qq gnuplot-nox >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq gnuplot-nox >/dev/null 2>&1; }) ||
      say "gnuplot could not be installed; no plots"
  fi

  NAMESPACE_NOTE="no private namespace (not root, or unshare refused): ircd-hybrid cannot run"
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare --net --mount true 2>/dev/null; then
    NAMESPACE_NOTE="private network and mount namespace: loopback only, resolver stub on 127.0.0.1"
    BENCH_PHASE=measure BENCH_NS=1 unshare --net --mount -- bash "$BENCH_DIR/run_all.sh"
  else
    BENCH_PHASE=measure BENCH_NS=0 bash "$BENCH_DIR/run_all.sh"
  fi
fi
# A report written again uses the knobs of the run it reports.
if [ -n "${BENCH_REPORT_ONLY:-}" ] && [ -f "$OUT_DIR/params.sh" ]; then
  # shellcheck source=/dev/null
  source "$OUT_DIR/params.sh"
fi
[ -n "$NAMESPACE_NOTE" ] || NAMESPACE_NOTE="$(cat "$OUT_DIR/namespace.txt" 2>/dev/null)"
echo "$NAMESPACE_NOTE" >"$OUT_DIR/namespace.txt"
if [ -z "${BENCH_REPORT_ONLY:-}" ]; then
  printf 'REPS=%s\nMESSAGES=%s\nWINDOW=%s\nLATENCY_SECONDS=%s\nIDLE_SECONDS=%s\nSERVERS="%s"\n' \
    "$REPS" "$MESSAGES" "$WINDOW" "$LATENCY_SECONDS" "$IDLE_SECONDS" "$SERVERS" >"$OUT_DIR/params.sh"
  echo "$(($(date +%s) - START_TIME)) s on $(date -u '+%Y-%m-%d %H:%M UTC'), at commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)" >"$OUT_DIR/run.txt"
fi

# --- Medians, tables and plots ---------------------------------------------------------------

MEDIANS="$OUT_DIR/medians.txt"
# One line per server, scenario (throughput split by size) and numeric field: the median over
# the runs, and how many runs there were and how many were complete.
awk '
  function median(list, n,   a, i, j, t, k) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; j = i - 1
      while (j >= 1 && a[j] + 0 > t) { a[j + 1] = a[j]; j-- }
      a[j + 1] = t }
    if (k % 2) return a[(k + 1) / 2]
    return (a[k / 2] + a[k / 2 + 1]) / 2
  }
  {
    label = ""; scenario = ""; size = ""; status = ""
    for (i = 1; i <= NF; i++) { split($i, kv, "=")
      if (kv[1] == "label") label = kv[2]
      if (kv[1] == "scenario") scenario = kv[2]
      if (kv[1] == "size") size = kv[2]
      if (kv[1] == "status") status = kv[2] }
    if (status != "") { bad[label] = status; next }
    if (scenario == "throughput") scenario = scenario size
    key = label SUBSEP scenario
    runs[key]++
    for (i = 1; i <= NF; i++) { split($i, kv, "=")
      if (kv[2] ~ /^-?[0-9]+(\.[0-9]+)?$/) { values[key, kv[1]] = values[key, kv[1]] " " kv[2]; fields[key, kv[1]] = 1 } }
  }
  END {
    for (kf in fields) { split(kf, p, SUBSEP)
      print p[1], p[2], p[3], median(values[p[1], p[2], p[3]]) }
    for (k in runs) { split(k, p, SUBSEP); print p[1], p[2], "runs", runs[k] }
    for (l in bad) print l, "all", "status", bad[l]
  }' "$RESULTS" | sort >"$MEDIANS"

# med SERVER SCENARIO FIELD: the median, or nothing.
med() { awk -v s="$1" -v c="$2" -v f="$3" '$1 == s && $2 == c && $3 == f { print $4; exit }' \
  "$MEDIANS"; }
# fmt FORMAT VALUE: printf for a number, "–" for nothing.
fmt() { if [ -n "$2" ]; then awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'; else printf '–'; fi; }
# ratio A B: A / B with two decimals, or "–".
ratio() { if [ -n "$1" ] && [ -n "$2" ] && awk -v b="$2" 'BEGIN { exit !(b + 0 != 0) }'; then
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f×", a / b }'; else printf '–'; fi; }
# le A B: true when A <= B (numbers).
le() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }
unavailable() { grep -E "^rep=[0-9]+ label=$1 status=" "$RESULTS" | tail -n 1 |
  sed -E 's/.*reason="?([^"]*)"?.*/\1/'; }
has_data() { [ -n "$(med "$1" idle runs)$(med "$1" throughput32 runs)" ]; }
complete_runs() { awk -v s="$1" -v c="$2" -v z="$3" '
  { l = ""; sc = ""; sz = ""; ok = 0
    for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "label") l = kv[2]
      if (kv[1] == "scenario") sc = kv[2]; if (kv[1] == "size") sz = kv[2]
      if ($i == "complete=1") ok = 1 }
    if (l == s && sc == c && (z == "" || sz == z)) { n++; good += ok } }
  END { printf "%d/%d", good, n }' "$RESULTS"; }

PEER_NAMES="ngircd inspircd ircd-hybrid"
# best_peer SCENARIO FIELD max|min: the best peer value of a field.
best_peer() {
  local best="" name v
  for name in $PEER_NAMES; do
    v="$(med "$name" "$1" "$2")"
    [ -z "$v" ] && continue
    if [ -z "$best" ]; then best="$v"; continue; fi
    if [ "$3" = max ]; then
      awk -v a="$v" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }' && best="$v"
    else
      awk -v a="$v" -v b="$best" 'BEGIN { exit !(a + 0 < b + 0) }' && best="$v"
    fi
  done
  echo "$best"
}

display_name() { if [ "$1" = ceiling ]; then echo "ceiling (fanout_relay)"; else echo "$1"; fi; }

row_missing() { # NAME COLUMNS
  local reason
  reason="$(unavailable "$1")"
  printf '| %s | not run: %s |' "$(display_name "$1")" "${reason:-no result}"
  for _ in $(seq 3 "$2"); do printf ' |'; done
  printf '\n'
}

REPORT="$OUT_DIR/BENCHMARKS.md"
{
  echo "# Benchmarks"
  echo
  echo "mossgate side by side with three IRC servers from Debian and with a trivial fan-out relay"
  echo "(\`bench/fanout_relay\`) that shows what this machine can relay at best. Written by"
  echo "\`bench/run_all.sh\` (\`make bench\`); every figure is the median of $REPS runs, each on a"
  echo "freshly started server. The load generator is \`bench/loadgen\`."
  echo
  echo "## Machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| CPU | $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores available |"
  echo "| memory | $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) |"
  echo "| kernel | $(uname -sr) |"
  echo "| system | Debian $(cat /etc/debian_version 2>/dev/null || echo '?') |"
  echo "| compiler | $(g++ --version 2>/dev/null | head -n 1) |"
  echo "| isolation | $NAMESPACE_NOTE |"
  echo
  echo "## Versions"
  echo
  echo "| server | version | how it ran |"
  echo "|---|---|---|"
  echo "| mossgate | $(server_version mossgate) | \`mossgate\` in a temporary directory; MOSSGATE.INI gives only the port and the domain |"
  echo "| ngircd | $(server_version ngircd) | \`ngircd -n\`, DNS, ident and PAM off, MaxPenaltyTime = 0, no connection limits |"
  echo "| inspircd | $(server_version inspircd) | \`inspircd --nofork --runasroot\`, no modules, connect class without fakelag, threshold 10^8, commandrate 10^9, 64 MiB sendq, 1 MiB recvq, no host lookups |"
  echo "| ircd-hybrid | $(server_version ircd-hybrid) | \`ircd-hybrid -foreground\` as nobody, auth block with can_flood, default_floodcount = 0, ident off, throttling off, 64 MiB sendq; host lookups answered at once by the stub resolver |"
  echo "| ceiling | $(server_version ceiling) | one epoll loop that does not sleep while traffic flows, one write per connection per pass |"
  echo
  echo "Every server listens on 127.0.0.1 on a free port and is given the same three-line MOTD. The"
  echo "16 clients register (NICK, USER, then 001 and the end of the MOTD, 376 or 422), join one"
  echo "channel (366) and then run the scenario."
  echo

  # Throughput
  mg32="$(med mossgate throughput32 deliveries_per_s)"
  mg400="$(med mossgate throughput400 deliveries_per_s)"
  c32="$(med ceiling throughput32 deliveries_per_s)"
  c400="$(med ceiling throughput400 deliveries_per_s)"
  echo "## Throughput"
  echo
  echo "Each of the 16 clients sends $MESSAGES PRIVMSGs to the channel, at most $WINDOW of its own in"
  echo "flight (sent but not yet seen by all 15 receivers); each message is delivered to 15"
  echo "receivers. Deliveries per second from the first send to the last delivery (limit 20 s), and"
  echo "the server's CPU time per delivery."
  echo
  echo "| server | S=32 deliveries/s | × mossgate | × ceiling | CPU ns/delivery | S=400 deliveries/s | × mossgate | × ceiling | CPU ns/delivery | complete runs |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in $SERVERS; do
    if ! has_data "$name"; then row_missing "$name" 11; continue; fi
    t32="$(med "$name" throughput32 deliveries_per_s)"
    t400="$(med "$name" throughput400 deliveries_per_s)"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s |\n' "$(display_name "$name")" \
      "$(fmt "%.0f" "$t32")" "$(ratio "$t32" "$mg32")" "$(ratio "$t32" "$c32")" \
      "$(fmt '%.0f' "$(med "$name" throughput32 cpu_ns_per_delivery)")" \
      "$(fmt "%.0f" "$t400")" "$(ratio "$t400" "$mg400")" "$(ratio "$t400" "$c400")" \
      "$(fmt '%.0f' "$(med "$name" throughput400 cpu_ns_per_delivery)")" \
      "$(complete_runs "$name" throughput 32)" "$(complete_runs "$name" throughput 400)"
  done
  echo
  echo "![throughput](bench-throughput.png)"
  echo

  # Latency
  mgp99="$(med mossgate latency p99_us)"
  echo "## Latency"
  echo
  echo "One client sends 200 PRIVMSGs per second for $LATENCY_SECONDS s, each carrying its monotonic"
  echo "send time; the 15 receivers record the one-way delay (sender, server and receiver all on this"
  echo "machine). Microseconds."
  echo
  echo "| server | p50 µs | p99 µs | max µs | p99 × mossgate | p99 × ceiling | complete runs |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for name in $SERVERS; do
    if ! has_data "$name"; then row_missing "$name" 7; continue; fi
    p99="$(med "$name" latency p99_us)"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(display_name "$name")" \
      "$(fmt '%.0f' "$(med "$name" latency p50_us)")" "$(fmt '%.0f' "$p99")" \
      "$(fmt '%.0f' "$(med "$name" latency max_us)")" "$(ratio "$p99" "$mgp99")" \
      "$(ratio "$p99" "$(med ceiling latency p99_us)")" "$(complete_runs "$name" latency "")"
  done
  echo
  echo "![latency](bench-latency.png)"
  echo

  # Connect
  mgc="$(med mossgate connect connect_ms)"
  echo "## Connect"
  echo
  echo "From the first connect() to all 16 clients past the end of the MOTD (registered) and past"
  echo "the 366 of their JOIN (joined). Milliseconds."
  echo
  echo "| server | registered ms | joined ms | joined × mossgate | joined × ceiling | complete runs |"
  echo "|---|---:|---:|---:|---:|---:|"
  for name in $SERVERS; do
    if ! has_data "$name"; then row_missing "$name" 6; continue; fi
    c="$(med "$name" connect connect_ms)"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$(display_name "$name")" \
      "$(fmt '%.1f' "$(med "$name" connect register_ms)")" "$(fmt '%.1f' "$c")" \
      "$(ratio "$c" "$mgc")" "$(ratio "$c" "$(med ceiling connect connect_ms)")" \
      "$(complete_runs "$name" connect "")"
  done
  echo

  # Idle
  mgi="$(med mossgate idle cpu_ms)"
  echo "## Idle"
  echo
  echo "16 registered clients in one channel, silent for $IDLE_SECONDS s (they answer PINGs). The"
  echo "server's CPU time over that window, summed over its threads from the scheduler's counters."
  echo
  echo "| server | CPU ms in ${IDLE_SECONDS} s | % of one core | × mossgate | × ceiling |"
  echo "|---|---:|---:|---:|---:|"
  for name in $SERVERS; do
    if ! has_data "$name"; then row_missing "$name" 5; continue; fi
    i="$(med "$name" idle cpu_ms)"
    printf '| %s | %s | %s | %s | %s |\n' "$(display_name "$name")" "$(fmt '%.2f' "$i")" \
      "$(fmt '%.3f' "$(awk -v v="$i" -v s="$IDLE_SECONDS" 'BEGIN { if (v != "") print v / (s * 10) }')")" \
      "$(ratio "$i" "$mgi")" "$(ratio "$i" "$(med ceiling idle cpu_ms)")"
  done
  echo

  # Memory
  ng_rss="$(med ngircd idle rss_kb)"
  echo "## Memory"
  echo
  echo "Resident set (VmRSS) right after the start, with the 16 idle clients, and the peak (VmHWM)"
  echo "after both throughput runs. KiB."
  echo
  echo "| server | after start | 16 idle clients | × mossgate | × ngircd | × ceiling | peak after throughput |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for name in $SERVERS; do
    if ! has_data "$name"; then row_missing "$name" 7; continue; fi
    r="$(med "$name" idle rss_kb)"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(display_name "$name")" \
      "$(fmt '%.0f' "$(med "$name" idle rss_start_kb)")" "$(fmt '%.0f' "$r")" \
      "$(ratio "$r" "$(med mossgate idle rss_kb)")" "$(ratio "$r" "$ng_rss")" \
      "$(ratio "$r" "$(med ceiling idle rss_kb)")" \
      "$(fmt '%.0f' "$(med "$name" throughput400 hwm_kb)")"
  done
  echo

  # Targets
  # verdict TEST A B [F]: "met", "not met", or "not measured" when a figure is missing.
  verdict() {
    if [ -z "$2" ] || [ -z "$3" ]; then echo "not measured"; elif "$@"; then echo "met"; else
      echo "**not met**"; fi
  }
  bp32="$(best_peer throughput32 deliveries_per_s max)"
  bp400="$(best_peer throughput400 deliveries_per_s max)"
  bpl="$(best_peer latency p99_us min)"
  bpc="$(best_peer connect connect_ms min)"
  bpi="$(best_peer idle cpu_ms min)"
  twice() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= 2 * b) }'; }
  share() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { exit !(a >= f * b) }'; }
  half() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= 0.5 * b) }'; }
  echo "## Targets"
  echo
  echo "| target | mossgate | reference | verdict |"
  echo "|---|---:|---:|---|"
  echo "| throughput S=32 ≥ 2× the fastest peer | $(fmt "%.0f" "$mg32") | 2 × $(fmt "%.0f" "$bp32") | $(verdict twice "$mg32" "$bp32") |"
  echo "| throughput S=400 ≥ 2× the fastest peer | $(fmt "%.0f" "$mg400") | 2 × $(fmt "%.0f" "$bp400") | $(verdict twice "$mg400" "$bp400") |"
  echo "| throughput S=32 ≥ 0.8× the ceiling | $(fmt "%.0f" "$mg32") | 0.8 × $(fmt "%.0f" "$c32") | $(verdict share "$mg32" "$c32" 0.8) |"
  echo "| throughput S=400 ≥ 0.8× the ceiling | $(fmt "%.0f" "$mg400") | 0.8 × $(fmt "%.0f" "$c400") | $(verdict share "$mg400" "$c400" 0.8) |"
  echo "| latency p99 ≤ the best peer's (µs) | $(fmt '%.0f' "$mgp99") | $(fmt '%.0f' "$bpl") | $(verdict le "$mgp99" "$bpl") |"
  echo "| connect ≤ 0.5× the best peer's (ms) | $(fmt '%.1f' "$mgc") | 0.5 × $(fmt '%.1f' "$bpc") | $(verdict half "$mgc" "$bpc") |"
  echo "| idle CPU ≤ the best peer's (ms in ${IDLE_SECONDS} s) | $(fmt '%.2f' "$mgi") | $(fmt '%.2f' "$bpi") | $(verdict le "$mgi" "$bpi") |"
  echo "| RSS with 16 idle clients ≤ 0.5× ngircd's (KiB) | $(fmt '%.0f' "$(med mossgate idle rss_kb)") | 0.5 × $(fmt '%.0f' "$ng_rss") | $(verdict half "$(med mossgate idle rss_kb)" "$ng_rss") |"
  echo
  if [ -f "$BENCH_DIR/analysis.md" ]; then
    cat "$BENCH_DIR/analysis.md"
    echo
  fi
  # The soak run (bench/soak, not part of this run) keeps its figures in docs/SOAK.md; its
  # reference run's block is repeated here.
  if [ -f "$ROOT_DIR/docs/SOAK.md" ]; then
    echo "## Soak"
    echo
    echo "The 10-minute seeded soak of \`bench/soak/soak.py\` (how it drives and checks the server,"
    echo "other runs and what the memory figures mean: [SOAK.md](SOAK.md))."
    echo
    sed -n '/<!-- soak-report:begin -->/,/<!-- soak-report:end -->/p' "$ROOT_DIR/docs/SOAK.md" |
      grep -v 'soak-report:' | sed -e 's/^### /### /'
    echo
  fi
  echo "## Method"
  echo
  echo "- \`bench/loadgen\`: one process, one epoll loop, non-blocking loopback sockets with"
  echo "  TCP_NODELAY on the client side; it answers PING with PONG. Every phase has a time limit; a"
  echo "  run that hits it reports what it measured with \`complete=0\` (counted in the tables)."
  echo "- CPU: the server's on-CPU nanoseconds from /proc/PID/task/*/schedstat before and after (the"
  echo "  utime+stime of /proc/PID/stat, in clock ticks, where the kernel keeps no schedstat)."
  echo "- Memory: VmRSS and VmHWM from /proc/PID/status."
  echo "- Raw lines of every run: \`$(realpath --relative-to="$ROOT_DIR" "$RESULTS" 2>/dev/null || echo "$RESULTS")\`."
  echo "- Whole run (build, fetch and measurements): $(cat "$OUT_DIR/run.txt" 2>/dev/null)."
  echo "- Again: \`make bench\` (or \`bench/run_all.sh\`); the idle figure alone: \`bench/idle\`."
} >"$REPORT"

# Plots
if command -v gnuplot >/dev/null; then
  : >"$OUT_DIR/throughput.dat"
  : >"$OUT_DIR/latency.dat"
  for name in $SERVERS; do
    has_data "$name" || continue
    t32="$(med "$name" throughput32 deliveries_per_s)"
    t400="$(med "$name" throughput400 deliveries_per_s)"
    echo "\"$(display_name "$name")\" ${t32:-0} ${t400:-0}" >>"$OUT_DIR/throughput.dat"
    echo "\"$(display_name "$name")\" $(med "$name" latency p50_us) $(med "$name" latency p99_us)" \
      >>"$OUT_DIR/latency.dat"
  done
  terminal="pngcairo size 900,500 font 'sans,10'"
  gnuplot -e "set terminal $terminal" -e "" >/dev/null 2>&1 || terminal="png size 900,500"
  gnuplot <<EOF 2>"$OUT_DIR/gnuplot.log" || say "gnuplot failed (see $OUT_DIR/gnuplot.log)"
set terminal $terminal
set termoption noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set key top left
set output "$OUT_DIR/bench-throughput.png"
set title "PRIVMSG fan-out throughput, 16 clients in one channel (higher is better)"
set ylabel "million deliveries per second"
set yrange [0:*]
plot "$OUT_DIR/throughput.dat" using (\$2/1e6):xtic(1) title "32-byte payload", \
     "" using (\$3/1e6) title "400-byte payload"
set output "$OUT_DIR/bench-latency.png"
set title "One-way PRIVMSG delay at 200 messages/s to 15 receivers (lower is better)"
set ylabel "microseconds (log scale)"
set logscale y
set yrange [10:*]
plot "$OUT_DIR/latency.dat" using 2:xtic(1) title "p50", "" using 3 title "p99"
EOF
fi

if [ -z "${BENCH_NO_DOC:-}" ]; then
  cp "$REPORT" "$ROOT_DIR/docs/BENCHMARKS.md"
  for plot in bench-throughput.png bench-latency.png; do
    [ -f "$OUT_DIR/$plot" ] && cp "$OUT_DIR/$plot" "$ROOT_DIR/docs/$plot"
  done
  say "wrote docs/BENCHMARKS.md"
fi
sed -n '/^## Throughput/,/^## Method/p' "$REPORT" | grep -E '^\|' >&2
exit 0
