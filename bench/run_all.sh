#!/usr/bin/env bash
# The benchmark run: builds the programs it needs, fetches the Debian peers, then, in REPS rounds,
# starts each server (mossgate, ngircd, inspircd, ircd-hybrid and the fan-out relay that stands
# for the machine's ceiling, measured beside mossgate) fresh and runs every scenario of
# bench/loadgen against it (idle and memory, connect, latency, throughput at 32 and at 400
# bytes, and for mossgate and the relay the cost per message at 2, 4, 8 and 16 members), takes
# the median of each figure
# and writes docs/BENCHMARKS.md with the machine, the versions, one table per scenario and the
# two plots docs/bench-throughput.png and docs/bench-latency.png. The measuring runs, where root
# may, in a private network and mount namespace: only loopback exists there, /etc/resolv.conf
# names a stub resolver on 127.0.0.1, so no server can send anything off the machine. A peer
# that cannot be fetched or started is reported as such in the tables; it does not fail the run.
# Every loop is bounded and every load generator run has a time limit.
#
# Knobs (environment): BENCH_REPS (3), BENCH_SERVERS, BENCH_MESSAGES (10000 per client),
# BENCH_SLOW_MESSAGES (2000 per client, for ircd-hybrid, which relays about 0.15 M deliveries/s
# and would otherwise spend minutes of the run), BENCH_WINDOWS ("16 64": messages in flight per
# sender, one throughput pair per window), BENCH_LATENCY_SIZES ("32 400": payload bytes, one
# latency run per size), BENCH_LATENCY_SECONDS (5), BENCH_IDLE_SECONDS (10), BENCH_NO_DOC (set:
# do not touch docs/, print the tables only), BENCH_REPORT_ONLY (set: no measuring, write the
# report again from the last run's raw lines), BENCH_TLS (1: after the plain sets, the TLS sets
# of BENCH_TLS_SERVERS, "mossgate ngircd", over a self-signed P-256 certificate made for the run:
# connect, latency and throughput at 400 bytes for each of BENCH_TLS_WINDOWS, "64"; 0: none;
# "only": the TLS sets alone, without the plain ones), BENCH_CHANNEL_SIZES ("2 4 8 16": members
# of the channel in the runs that measure the cost per message; empty: none),
# BENCH_CHANNEL_SERVERS ("mossgate ceiling"), BENCH_CHANNEL_WINDOW (16), BENCH_ACK ("quick": the
# load generator's receivers acknowledge every read at once; "delayed": the kernel's delayed
# ACKs, the old way, under which servers without TCP_NODELAY stall at 32 B; see the report),
# BENCH_SERVER_CPU and BENCH_LOADGEN_CPU (empty: no pinning; a CPU number: every thread of the
# server, or the load generator, runs on that CPU only, with taskset, which steadies the
# figures on a shared machine).
set -uo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT_DIR="$(cd "$BENCH_DIR/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
export BENCH_DIR ROOT_DIR BUILD_DIR
REPS="${BENCH_REPS:-3}"
SERVERS="${BENCH_SERVERS:-mossgate ngircd inspircd ircd-hybrid ceiling}"
MESSAGES="${BENCH_MESSAGES:-10000}"
SLOW_MESSAGES="${BENCH_SLOW_MESSAGES:-2000}"
WINDOWS="${BENCH_WINDOWS:-${BENCH_WINDOW:-16 64}}"
LATENCY_SIZES="${BENCH_LATENCY_SIZES:-32 400}"
LATENCY_SECONDS="${BENCH_LATENCY_SECONDS:-5}"
IDLE_SECONDS="${BENCH_IDLE_SECONDS:-10}"
TLS="${BENCH_TLS:-1}"
TLS_SERVERS="${BENCH_TLS_SERVERS:-mossgate ngircd}"
TLS_WINDOWS="${BENCH_TLS_WINDOWS:-64}"
CHANNEL_SIZES="${BENCH_CHANNEL_SIZES-2 4 8 16}"
CHANNEL_SERVERS="${BENCH_CHANNEL_SERVERS:-mossgate ceiling}"
CHANNEL_WINDOW="${BENCH_CHANNEL_WINDOW:-16}"
ACK="${BENCH_ACK:-quick}"
SERVER_CPU="${BENCH_SERVER_CPU:-}"
LOADGEN_CPU="${BENCH_LOADGEN_CPU:-}"
OUT_DIR="${BENCH_OUT:-$BUILD_DIR/bench-results}"
RESULTS="$OUT_DIR/results.txt"
LOADGEN="$BUILD_DIR/bench/loadgen"
DNS_STUB="$BUILD_DIR/bench/dns_stub"
export TLS TLS_SERVERS TLS_WINDOWS CHANNEL_SIZES CHANNEL_SERVERS CHANNEL_WINDOW ACK SERVER_CPU LOADGEN_CPU
export REPS SERVERS MESSAGES SLOW_MESSAGES WINDOWS LATENCY_SIZES LATENCY_SECONDS IDLE_SECONDS OUT_DIR RESULTS LOADGEN DNS_STUB

# shellcheck source=bench/servers.sh
source "$BENCH_DIR/servers.sh"

say() { echo "bench: $*" >&2; }

# --- The measuring phase (possibly inside the private namespace) -----------------------------

run_loadgen() {
  local name="$1" limit="$2"
  shift 2
  local ack=() pin=()
  [ "$ACK" = delayed ] && ack=(--delayed-ack)
  [ -n "$LOADGEN_CPU" ] && pin=(taskset -c "$LOADGEN_CPU")
  "${pin[@]}" "$LOADGEN" --port "$SERVER_PORT" --pid "$SERVER_PID" --label "$name" \
    --timeout "$limit" "${ack[@]}" "$@"
}

# With BENCH_SERVER_CPU: every thread of the server just started on that CPU only.
pin_server() {
  [ -n "$SERVER_CPU" ] || return 0
  taskset -a -p -c "$SERVER_CPU" "$SERVER_PID" >/dev/null 2>&1 ||
    say "cannot pin $1 to CPU $SERVER_CPU"
}

# Between two load generator runs: the old clients' slots are freed and the port listens again.
settle() {
  sleep 0.5
  wait_listening "$SERVER_PORT" 5 || true
}

# Messages per client in a throughput run: fewer for the one peer that relays at a few per cent
# of the others' rate, so that its eight runs per set do not dominate the whole benchmark.
messages_for() { if [ "$1" = ircd-hybrid ]; then echo "$SLOW_MESSAGES"; else echo "$MESSAGES"; fi; }

# The runs of one server's set, in order: one word each, for run_step.
set_steps() {
  local name="$1" size window members
  echo idle
  echo connect
  for size in $LATENCY_SIZES; do echo "latency:$size"; done
  for window in $WINDOWS; do
    for size in 32 400; do echo "throughput:$size:$window"; done
  done
  case " $CHANNEL_SERVERS " in
    *" $name "*) for members in $CHANNEL_SIZES; do echo "members:$members"; done ;;
  esac
}

# One run of a set against the server SERVER_PID and SERVER_PORT stand for; prints its line.
run_step() {
  local name="$1" rep="$2" step="$3" line size window members
  case "$step" in
    idle)
      line="$(run_loadgen "$name" $((IDLE_SECONDS + 15)) --scenario idle --duration "$IDLE_SECONDS")"
      ;;
    connect)
      settle
      line="$(run_loadgen "$name" 15 --scenario connect)"
      ;;
    latency:*)
      settle
      line="$(run_loadgen "$name" $((LATENCY_SECONDS + 15)) --scenario latency \
        --duration "$LATENCY_SECONDS" --rate 200 --size "${step#latency:}")"
      ;;
    throughput:*)
      size="${step#throughput:}"
      window="${size#*:}"
      size="${size%%:*}"
      settle
      line="$(run_loadgen "$name" 20 --scenario throughput --messages "$(messages_for "$name")" \
        --size "$size" --window "$window")"
      ;;
    members:*)
      # The cost per message as the channel grows: the same 400-byte throughput run with fewer
      # members (every member sends, every other member receives). Each size relays as many
      # messages as 16 members do, so a small channel's figure is not read off a run of a few
      # tens of milliseconds.
      members="${step#members:}"
      settle
      line="$(run_loadgen "$name" 30 --scenario throughput --clients "$members" \
        --messages "$(($(messages_for "$name") * 16 / members))" --size 400 \
        --window "$CHANNEL_WINDOW")"
      echo "rep=$rep set=members $line"
      return
      ;;
  esac
  echo "rep=$rep $line"
}

run_set() {
  local name="$1" rep="$2" step
  if ! start_server "$name"; then
    echo "rep=$rep label=$name status=unavailable reason=\"$SERVER_ERROR\""
    say "$name: $SERVER_ERROR"
    return
  fi
  pin_server "$name"
  for step in $(set_steps "$name"); do run_step "$name" "$rep" "$step"; done
  if ! alive "$SERVER_PID"; then
    echo "rep=$rep label=$name status=died reason=\"the server was gone at the end of the set\""
  fi
  stop_server
}

# The sets of mossgate and the ceiling as one: both servers run at once, pinned alike, and each
# run of the set goes to one and then at once to the other (which one first alternates round
# by round), so the two figures a ratio compares are taken seconds apart. Taken a set apart,
# a minute, they differed by this machine's drift as well: the relay's own CPU per delivery
# moved from 126 to 274 ns between the rounds of one run.
# Inside run_pair: SERVER_PID, SERVER_PORT and SERVER_DIR stand for one server of the pair.
pair_use() {
  if [ "$1" = "$first" ]; then
    SERVER_PID="$pid_a" SERVER_PORT="$port_a" SERVER_DIR="$dir_a"
  else
    SERVER_PID="$pid_b" SERVER_PORT="$port_b" SERVER_DIR="$dir_b"
  fi
}

run_pair() {
  local first="$1" second="$2" rep="$3" step name
  local pid_a port_a dir_a pid_b port_b dir_b
  if ! start_server "$first"; then
    echo "rep=$rep label=$first status=unavailable reason=\"$SERVER_ERROR\""
    say "$first: $SERVER_ERROR"
    run_set "$second" "$rep"
    return
  fi
  pin_server "$first"
  pid_a="$SERVER_PID" port_a="$SERVER_PORT" dir_a="$SERVER_DIR"
  if ! start_server "$second"; then
    echo "rep=$rep label=$second status=unavailable reason=\"$SERVER_ERROR\""
    say "$second: $SERVER_ERROR"
    SERVER_PID="$pid_a" SERVER_PORT="$port_a" SERVER_DIR="$dir_a"
    stop_server
    run_set "$first" "$rep"
    return
  fi
  pin_server "$second"
  pid_b="$SERVER_PID" port_b="$SERVER_PORT" dir_b="$SERVER_DIR"
  local order="$first $second"
  [ $((rep % 2)) = 0 ] && order="$second $first"
  for step in $(set_steps "$first"); do
    for name in $order; do
      pair_use "$name"
      case "$step" in
        members:*) case " $CHANNEL_SERVERS " in *" $name "*) ;; *) continue ;; esac ;;
      esac
      run_step "$name" "$rep" "$step"
    done
  done
  for name in "$first" "$second"; do
    pair_use "$name"
    if ! alive "$SERVER_PID"; then
      echo "rep=$rep label=$name status=died reason=\"the server was gone at the end of the set\""
    fi
    stop_server
  done
}

# The TLS set of one server: the same connect, latency and 400-byte throughput runs, every client
# over TLS to the server's TLS port (labelled NAME-tls). Throughput has a shorter limit than the
# plain runs': a peer that holds the last few messages back (see the analysis) would otherwise
# spend 20 s per run waiting for them.
run_tls_set() {
  local name="$1-tls" rep="$2" line size window
  if ! start_server "$name"; then
    echo "rep=$rep label=$name status=unavailable reason=\"$SERVER_ERROR\""
    say "$name: $SERVER_ERROR"
    return
  fi
  pin_server "$name"
  line="$(run_loadgen "$name" 15 --tls --scenario connect)"
  echo "rep=$rep $line"
  for size in $LATENCY_SIZES; do
    settle
    line="$(run_loadgen "$name" $((LATENCY_SECONDS + 15)) --tls --scenario latency \
      --duration "$LATENCY_SECONDS" --rate 200 --size "$size")"
    echo "rep=$rep $line"
  done
  for window in $TLS_WINDOWS; do
    settle
    line="$(run_loadgen "$name" 10 --tls --scenario throughput --messages "$MESSAGES" \
      --size 400 --window "$window")"
    echo "rep=$rep $line"
  done
  if ! alive "$SERVER_PID"; then
    echo "rep=$rep label=$name status=died reason=\"the server was gone at the end of the set\""
  fi
  stop_server
}

# The servers in the order one round measures them: as listed, except that the ceiling (when
# listed) follows mossgate at once.
measure_order() {
  local name both=0 has_mossgate=0 has_ceiling=0
  for name in $SERVERS; do
    [ "$name" = mossgate ] && has_mossgate=1
    [ "$name" = ceiling ] && has_ceiling=1
  done
  [ "$has_mossgate$has_ceiling" = 11 ] && both=1
  for name in $SERVERS; do
    [ "$name" = ceiling ] && [ "$both" = 1 ] && continue
    echo "$name"
    [ "$name" = mossgate ] && [ "$both" = 1 ] && echo ceiling
  done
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
  local name rep paired=0
  case " $(measure_order | tr '\n' ' ') " in *" mossgate ceiling "*) paired=1 ;; esac
  if [ "$TLS" != only ]; then
    # Round by round, mossgate and the ceiling as one paired set (run_pair): this machine's
    # speed drifts over minutes, and a ratio of two medians taken ten minutes apart measured
    # the drift as well.
    for rep in $(seq 1 "$REPS"); do
      for name in $(measure_order); do
        if [ "$name" = ceiling ] && [ "$paired" = 1 ]; then continue; fi
        if [ "$name" = mossgate ] && [ "$paired" = 1 ]; then
          say "mossgate and the ceiling, run $rep of $REPS"
          run_pair mossgate ceiling "$rep" | tee -a "$RESULTS" | cut -c1-160 >&2
          continue
        fi
        say "$name, run $rep of $REPS"
        run_set "$name" "$rep" | tee -a "$RESULTS" | cut -c1-160 >&2
      done
    done
  fi
  if [ "$TLS" != 0 ]; then
    # One self-signed certificate for the run, in its own temporary directory.
    local tls_dir
    tls_dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-tls.XXXXXX")"
    export BENCH_TLS_CERT="$tls_dir/cert.pem" BENCH_TLS_KEY="$tls_dir/key.pem"
    if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj /CN=127.0.0.1 -days 1 -keyout "$BENCH_TLS_KEY" -out "$BENCH_TLS_CERT" \
      >/dev/null 2>&1; then
      say "openssl cannot make a certificate; the TLS sets are reported as unavailable"
    fi
    for rep in $(seq 1 "$REPS"); do
      for name in $TLS_SERVERS; do
        say "$name over TLS, run $rep of $REPS"
        run_tls_set "$name" "$rep" | tee -a "$RESULTS" | cut -c1-160 >&2
      done
    done
    rm -rf "$tls_dir"
  fi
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
  printf 'REPS=%s\nMESSAGES=%s\nSLOW_MESSAGES=%s\nWINDOWS="%s"\nLATENCY_SIZES="%s"\nLATENCY_SECONDS=%s\nIDLE_SECONDS=%s\nSERVERS="%s"\nTLS="%s"\nTLS_SERVERS="%s"\nTLS_WINDOWS="%s"\nCHANNEL_SIZES="%s"\nCHANNEL_SERVERS="%s"\nCHANNEL_WINDOW=%s\nACK=%s\nSERVER_CPU="%s"\nLOADGEN_CPU="%s"\n' \
    "$REPS" "$MESSAGES" "$SLOW_MESSAGES" "$WINDOWS" "$LATENCY_SIZES" "$LATENCY_SECONDS" \
    "$IDLE_SECONDS" "$SERVERS" "$TLS" "$TLS_SERVERS" "$TLS_WINDOWS" "$CHANNEL_SIZES" \
    "$CHANNEL_SERVERS" "$CHANNEL_WINDOW" "$ACK" "$SERVER_CPU" "$LOADGEN_CPU" >"$OUT_DIR/params.sh"
  echo "$(($(date +%s) - START_TIME)) s on $(date -u '+%Y-%m-%d %H:%M UTC'), at commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)" >"$OUT_DIR/run.txt"
fi

# --- Medians, tables and plots ---------------------------------------------------------------

MEDIANS="$OUT_DIR/medians.txt"
# One line per server, scenario and numeric field: the median over the runs, and how many runs
# there were ("runs") and how many of them were complete ("good"). A throughput scenario is
# keyed by size and window (throughput400w16), a latency scenario by size (latency32), a run of
# the channel-size set by its members (members4). ROUNDS gets, for every key and field that
# mossgate and the ceiling both have in a round, that round's ratio of mossgate's figure to the
# ceiling's: the two ran seconds apart in the paired set.
ROUNDS="$OUT_DIR/rounds.txt"
: >"$ROUNDS"
awk -v rounds="$ROUNDS" '
  function median(list, n,   a, i, j, t, k) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; j = i - 1
      while (j >= 1 && a[j] + 0 > t) { a[j + 1] = a[j]; j-- }
      a[j + 1] = t }
    if (k % 2) return a[(k + 1) / 2]
    return (a[k / 2] + a[k / 2 + 1]) / 2
  }
  {
    label = ""; scenario = ""; size = ""; window = ""; status = ""; set = ""; clients = ""; ok = 0
    rep = ""
    for (i = 1; i <= NF; i++) { split($i, kv, "=")
      if (kv[1] == "rep") rep = kv[2]
      if (kv[1] == "label") label = kv[2]
      if (kv[1] == "scenario") scenario = kv[2]
      if (kv[1] == "size") size = kv[2]
      if (kv[1] == "window") window = kv[2]
      if (kv[1] == "set") set = kv[2]
      if (kv[1] == "clients") clients = kv[2]
      if ($i == "complete=1") ok = 1
      if (kv[1] == "status") status = kv[2] }
    if (status != "") { bad[label] = status; next }
    if (scenario == "throughput") scenario = scenario size "w" window
    if (set == "members") scenario = "members" clients
    if (scenario == "latency") scenario = scenario size
    key = label SUBSEP scenario
    runs[key]++
    good[key] += ok
    for (i = 1; i <= NF; i++) { split($i, kv, "=")
      if (kv[2] ~ /^-?[0-9]+(\.[0-9]+)?$/) { values[key, kv[1]] = values[key, kv[1]] " " kv[2]; fields[key, kv[1]] = 1
        if (label == "mossgate" || label == "ceiling") { round[label, scenario, kv[1], rep] = kv[2]
          paired[scenario, kv[1], rep] = 1 } } }
  }
  END {
    for (k in paired) { split(k, p, SUBSEP)
      m = round["mossgate", p[1], p[2], p[3]]; c = round["ceiling", p[1], p[2], p[3]]
      if (m != "" && c != "" && c + 0 != 0) printf "%s %s %s %.4f\n", p[1], p[2], p[3], m / c > rounds }
    for (kf in fields) { split(kf, p, SUBSEP)
      print p[1], p[2], p[3], median(values[p[1], p[2], p[3]]) }
    for (k in runs) { split(k, p, SUBSEP); print p[1], p[2], "runs", runs[k]
      print p[1], p[2], "good", good[k] + 0 }
    for (l in bad) print l, "all", "status", bad[l]
  }' "$RESULTS" | sort >"$MEDIANS"

# med SERVER SCENARIO FIELD: the median, or nothing.
med() { awk -v s="$1" -v c="$2" -v f="$3" '$1 == s && $2 == c && $3 == f { print $4; exit }' \
  "$MEDIANS"; }
# round_row TEXT KEY FIELD ge|le LIMIT: a row of the round-by-round table: each round's ratio,
# their median, and in how many rounds the ratio met LIMIT.
round_row() {
  awk -v text="$1" -v key="$2" -v field="$3" -v how="$4" -v limit="$5" '
    $1 == key && $2 == field { n++; r[n] = $4 + 0
      list = list (n > 1 ? ", " : "") sprintf("%.2f", $4)
      if ((how == "ge" && $4 + 0 >= limit) || (how == "le" && $4 + 0 <= limit)) met++ }
    END {
      if (n == 0) { printf "| %s | – | – | – |\n", text; exit }
      for (i = 2; i <= n; i++) { t = r[i]; j = i - 1
        while (j >= 1 && r[j] > t) { r[j + 1] = r[j]; j-- }
        r[j + 1] = t }
      med = n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
      printf "| %s | %s | %.2f× | %d of %d |\n", text, list, med, met, n }' "$ROUNDS"
}
# fmt FORMAT VALUE: printf for a number, "–" for nothing.
fmt() { if [ -n "$2" ]; then awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'; else printf '–'; fi; }
# ratio A B: A / B with two decimals, or "–".
ratio() { if [ -n "$1" ] && [ -n "$2" ] && awk -v b="$2" 'BEGIN { exit !(b + 0 != 0) }'; then
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f×", a / b }'; else printf '–'; fi; }
# le A B: true when A <= B (numbers).
le() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }
unavailable() { grep -E "^rep=[0-9]+ label=$1 status=" "$RESULTS" | tail -n 1 |
  sed -E 's/.*reason="?([^"]*)"?.*/\1/'; }
has_data() { [ -n "$(med "$1" idle runs)$(med "$1" latency32 runs)$(med "$1" connect runs)" ]; }
# complete_runs SERVER KEY: "complete/all" runs of one scenario key.
complete_runs() { printf '%s/%s' "$(med "$1" "$2" good)" "$(med "$1" "$2" runs)"; }

PEER_NAMES="ngircd inspircd ircd-hybrid"
# best_peer SCENARIO FIELD max|min: the best peer value of a field; best_peer_name: its server.
best_peer_pair() {
  local best="" who="" name v
  for name in $PEER_NAMES; do
    v="$(med "$name" "$1" "$2")"
    [ -z "$v" ] && continue
    if [ -z "$best" ] || { [ "$3" = max ] && awk -v a="$v" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }'; } ||
      { [ "$3" = min ] && awk -v a="$v" -v b="$best" 'BEGIN { exit !(a + 0 < b + 0) }'; }; then
      best="$v"
      who="$name"
    fi
  done
  [ -n "$best" ] && echo "$best $who"
}
best_peer() { best_peer_pair "$@" | cut -d' ' -f1; }
best_peer_name() { best_peer_pair "$@" | cut -d' ' -f2; }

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
  echo "freshly started server. The runs go round by round, every server once per round; mossgate"
  echo "and the ceiling run side by side as one paired set, each run going to one and then at once"
  echo "to the other (the first of the two alternating round by round), so that a ratio compares"
  echo "runs made seconds apart. The load generator is \`bench/loadgen\`."
  echo
  if [ "$ACK" = delayed ]; then
    echo "This run used \`loadgen --delayed-ack\` (\`BENCH_ACK=delayed\`): the receivers leave"
    echo "acknowledgements to the kernel's delayed-ACK timer, and a server that does not set"
    echo "TCP_NODELAY then holds its small writes until that timer fires (about 40 ms), so its"
    echo "figures at 32 B measure the timer rather than the server."
  else
    echo "The load generator's receivers acknowledge at once: TCP_QUICKACK after every read, set"
    echo "again each time since Linux leaves quick-ack mode on its own. With the kernel's delayed"
    echo "ACKs (\`BENCH_ACK=delayed\`, \`loadgen --delayed-ack\`), a server that does not set"
    echo "TCP_NODELAY (ngIRCd and InspIRCd here) holds a small write until the receiver's delayed"
    echo "acknowledgement, about 40 ms, and at 32 B with 16 in flight a whole window then drains"
    echo "once per 40 ms: 16 senders × 16 messages × 15 receivers per 40 ms, about 0.1 M"
    echo "deliveries/s, whatever the server could do. That measures the timer, not the server, so"
    echo "every figure and ratio below is taken with quick ACKs; the analysis has both for the two"
    echo "servers concerned."
  fi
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

  # Summary: the issue's table, every row with its ratios to the fastest peer and the ceiling.
  # summary_row TEXT SCENARIO FIELD max|min FORMAT
  summary_row() {
    local m c b who
    m="$(med mossgate "$2" "$3")"
    c="$(med ceiling "$2" "$3")"
    b="$(best_peer "$2" "$3" "$4")"
    who="$(best_peer_name "$2" "$3" "$4")"
    # A figure from runs that hit the time limit is a stall, not a rate: say so beside it.
    note() { local g r; g="$(med "$1" "$2" good)"; r="$(med "$1" "$2" runs)"
      [ -n "$g" ] && [ "$g" != "$r" ] && printf ', %s/%s runs complete' "$g" "$r"; }
    printf '| %s | %s%s | %s | %s%s | %s | %s |\n' "$1" "$(fmt "$5" "$m")" "$(note mossgate "$2")" \
      "$(fmt "$5" "$b")${who:+ ($who$(note "$who" "$2"))}" "$(fmt "$5" "$c")" "$(note ceiling "$2")" \
      "$(ratio "$m" "$b")" "$(ratio "$m" "$c")"
  }
  echo "## Summary"
  echo
  echo "mossgate beside the fastest peer of each row (named; the lowest figure where lower is"
  echo "better) and the ceiling relay. Throughput in deliveries per second, CPU in nanoseconds"
  echo "per delivery, latency in microseconds; medians of $REPS runs."
  echo
  echo "| | mossgate | fastest peer | ceiling | mossgate ÷ peer | mossgate ÷ ceiling |"
  echo "|---|---:|---:|---:|---:|---:|"
  for window in $WINDOWS; do
    for size in 32 400; do
      summary_row "throughput, ${size} B, window $window" "throughput${size}w$window" \
        deliveries_per_s max '%.0f'
    done
  done
  for window in $WINDOWS; do
    summary_row "server CPU per delivery, 400 B, window $window" "throughput400w$window" \
      cpu_ns_per_delivery min '%.0f'
  done
  for size in $LATENCY_SIZES; do
    summary_row "latency p50, ${size} B" "latency$size" p50_us min '%.0f'
  done
  for size in $LATENCY_SIZES; do
    summary_row "latency p99, ${size} B" "latency$size" p99_us min '%.0f'
  done
  summary_row "connect, 16 clients joined, ms" connect connect_ms min '%.1f'
  echo
  stalled="$(awk '$3 == "runs" { r[$1 " " $2] = $4 } $3 == "good" { g[$1 " " $2] = $4 }
    END { for (k in r) if (g[k] < r[k]) { split(k, p, " "); printf "%s %s (%d/%d complete)\n", p[1], p[2], g[k], r[k] } }' \
    "$MEDIANS" | sort | sed -E 's/throughput([0-9]+)w([0-9]+)/throughput at \1 B, window \2/; s/latency([0-9]+)/latency at \1 B/; s/members([0-9]+)/throughput with \1 members/' |
    paste -sd ';' | sed 's/;/; /g')"
  if [ -n "$stalled" ]; then
    echo "Runs that hit their time limit, whose figures are a stall rather than a rate (why: the"
    echo "analysis below): $stalled."
    echo
  fi

  # Throughput, one table per window
  echo "## Throughput"
  echo
  echo "Each of the 16 clients sends $MESSAGES PRIVMSGs to the channel ($SLOW_MESSAGES for"
  echo "ircd-hybrid, whose rate is a few per cent of the others'), at most W of its own in flight"
  echo "(sent but not yet seen by all 15 receivers); each message is delivered to 15 receivers."
  echo "Deliveries per second from the first send to the last delivery (limit 20 s), and the"
  echo "server's CPU time per delivery. One table per window W."
  for window in $WINDOWS; do
    mg32="$(med mossgate "throughput32w$window" deliveries_per_s)"
    mg400="$(med mossgate "throughput400w$window" deliveries_per_s)"
    c32="$(med ceiling "throughput32w$window" deliveries_per_s)"
    c400="$(med ceiling "throughput400w$window" deliveries_per_s)"
    echo
    echo "### Window $window"
    echo
    echo "| server | S=32 deliveries/s | × mossgate | × ceiling | CPU ns/delivery | S=400 deliveries/s | × mossgate | × ceiling | CPU ns/delivery | complete runs |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for name in $SERVERS; do
      if ! has_data "$name"; then row_missing "$name" 11; continue; fi
      t32="$(med "$name" "throughput32w$window" deliveries_per_s)"
      t400="$(med "$name" "throughput400w$window" deliveries_per_s)"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s |\n' "$(display_name "$name")" \
        "$(fmt "%.0f" "$t32")" "$(ratio "$t32" "$mg32")" "$(ratio "$t32" "$c32")" \
        "$(fmt '%.0f' "$(med "$name" "throughput32w$window" cpu_ns_per_delivery)")" \
        "$(fmt "%.0f" "$t400")" "$(ratio "$t400" "$mg400")" "$(ratio "$t400" "$c400")" \
        "$(fmt '%.0f' "$(med "$name" "throughput400w$window" cpu_ns_per_delivery)")" \
        "$(complete_runs "$name" "throughput32w$window")" \
        "$(complete_runs "$name" "throughput400w$window")"
    done
  done
  echo
  echo "![throughput](bench-throughput.png)"
  echo

  # Channel size: the cost of one message as the channel grows.
  if [ -n "$CHANNEL_SIZES" ]; then
    echo "## Cost per message by channel size"
    echo
    echo "The throughput run at 400 B and window $CHANNEL_WINDOW with fewer members: each of N clients"
    echo "in one channel sends $MESSAGES × 16 ÷ N PRIVMSGs (every size relays $((MESSAGES * 16)) messages),"
    echo "each delivered to the N − 1 others. Server CPU"
    echo "per message relayed (CPU time × (N − 1) ÷ deliveries), in µs: the fixed part (its"
    echo "share of the system calls that read it and wake the loop) plus one copy and one share"
    echo "of a write per receiver. Medians of $REPS runs; each size runs against mossgate and then"
    echo "at once against the ceiling (or the other way round), within the paired set."
    echo
    printf '| members | receivers |'
    for name in $CHANNEL_SERVERS; do printf ' %s µs/message | %s deliveries/s |' "$(display_name "$name")" "$(display_name "$name")"; done
    echo " mossgate ÷ ceiling, CPU | complete runs |"
    printf '|---:|---:|'
    for _ in $CHANNEL_SERVERS; do printf -- '---:|---:|'; done
    echo "---:|---:|"
    for members in $CHANNEL_SIZES; do
      printf '| %s | %s |' "$members" "$((members - 1))"
      runs=""
      for name in $CHANNEL_SERVERS; do
        printf ' %s | %s |' \
          "$(fmt '%.2f' "$(awk -v v="$(med "$name" "members$members" cpu_ns_per_message)" 'BEGIN { if (v != "") print v / 1000 }')")" \
          "$(fmt '%.0f' "$(med "$name" "members$members" deliveries_per_s)")"
        runs="$runs${runs:+, }$(complete_runs "$name" "members$members")"
      done
      printf ' %s | %s |\n' "$(ratio "$(med mossgate "members$members" cpu_ns_per_message)" \
        "$(med ceiling "members$members" cpu_ns_per_message)")" "$runs"
    done
    echo
  fi

  # Latency
  echo "## Latency"
  echo
  echo "One client sends 200 PRIVMSGs per second for $LATENCY_SECONDS s, each carrying its monotonic"
  echo "send time and padded to the payload size S; the 15 receivers record the one-way delay"
  echo "(sender, server and receiver all on this machine). Microseconds."
  echo
  echo "| server | S | p50 µs | p99 µs | max µs | p50 × mossgate | p50 × ceiling | p99 × mossgate | p99 × ceiling | complete runs |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for size in $LATENCY_SIZES; do
    mgp50="$(med mossgate "latency$size" p50_us)"
    mgp99="$(med mossgate "latency$size" p99_us)"
    for name in $SERVERS; do
      if ! has_data "$name"; then row_missing "$name" 10; continue; fi
      p50="$(med "$name" "latency$size" p50_us)"
      p99="$(med "$name" "latency$size" p99_us)"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(display_name "$name")" \
        "$size" "$(fmt '%.0f' "$p50")" "$(fmt '%.0f' "$p99")" \
        "$(fmt '%.0f' "$(med "$name" "latency$size" max_us)")" \
        "$(ratio "$p50" "$mgp50")" "$(ratio "$p50" "$(med ceiling "latency$size" p50_us)")" \
        "$(ratio "$p99" "$mgp99")" "$(ratio "$p99" "$(med ceiling "latency$size" p99_us)")" \
        "$(complete_runs "$name" "latency$size")"
    done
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
      "$(complete_runs "$name" connect)"
  done
  echo

  # TLS: each server over TLS beside itself in plain and beside the TLS peer.
  if [ "$TLS" != 0 ]; then
    tls_peer=""
    for name in $TLS_SERVERS; do [ "$name" != mossgate ] && [ -z "$tls_peer" ] && tls_peer="$name"; done
    echo "## TLS"
    echo
    echo "The same clients, each over TLS (\`loadgen --tls\`: OpenSSL, TLS 1.3 as negotiated, no"
    echo "certificate check, no session resumption, so every connect is a full handshake, at most 8"
    echo "unfinished at once, since mossgate closes the oldest of one address's handshakes beyond 8) to the"
    echo "server's TLS port, with one self-signed P-256 certificate made for the run. mossgate with"
    echo "\`tlsport\`, \`tlscert\` and \`tlskey\`${tls_peer:+; $tls_peer $(server_version "$tls_peer") with an [SSL] block (Debian builds it with GnuTLS)}."
    echo "Connect, latency (as above) and throughput at 400 B (limit 10 s); medians of $REPS runs."
    echo
    echo "| | mossgate TLS | mossgate plain | mossgate TLS ÷ plain | ${tls_peer:-peer} TLS | ${tls_peer:-peer} plain | ${tls_peer:-peer} TLS ÷ plain | mossgate TLS ÷ ${tls_peer:-peer} TLS | complete runs (mossgate, ${tls_peer:-peer} TLS) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    # tls_row TEXT TLS-KEY PLAIN-KEY FIELD FORMAT
    tls_row() {
      local mt mp pt pp
      mt="$(med mossgate-tls "$2" "$4")"
      mp="$(med mossgate "$3" "$4")"
      pt="$(med "$tls_peer-tls" "$2" "$4")"
      pp="$(med "$tls_peer" "$3" "$4")"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s, %s |\n' "$1" "$(fmt "$5" "$mt")" \
        "$(fmt "$5" "$mp")" "$(ratio "$mt" "$mp")" "$(fmt "$5" "$pt")" "$(fmt "$5" "$pp")" \
        "$(ratio "$pt" "$pp")" "$(ratio "$mt" "$pt")" "$(complete_runs mossgate-tls "$2")" \
        "$(complete_runs "$tls_peer-tls" "$2")"
    }
    for window in $TLS_WINDOWS; do
      tls_row "throughput, 400 B, window $window, deliveries/s" "throughput400w$window" \
        "throughput400w$window" deliveries_per_s '%.0f'
      tls_row "server CPU per delivery, 400 B, window $window, ns" "throughput400w$window" \
        "throughput400w$window" cpu_ns_per_delivery '%.0f'
    done
    for size in $LATENCY_SIZES; do
      tls_row "latency p50, $size B, µs" "latency$size" "latency$size" p50_us '%.0f'
      tls_row "latency p99, $size B, µs" "latency$size" "latency$size" p99_us '%.0f'
    done
    tls_row "connect, 16 clients registered, ms" connect connect register_ms '%.1f'
    tls_row "connect, 16 clients joined, ms" connect connect connect_ms '%.1f'
    for name in $TLS_SERVERS; do
      reason="$(unavailable "$name-tls")"
      [ -n "$reason" ] && echo && echo "$name over TLS not run: $reason."
    done
    echo
  fi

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

  # Memory: the peak after the last throughput run of the set.
  last_window="${WINDOWS##* }"
  ng_rss="$(med ngircd idle rss_kb)"
  echo "## Memory"
  echo
  echo "Resident set (VmRSS) right after the start, with the 16 idle clients, and the peak (VmHWM)"
  echo "after all throughput runs. KiB."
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
      "$(fmt '%.0f' "$(med "$name" "throughput400w$last_window" hwm_kb)")"
  done
  echo

  # Targets
  # verdict TEST A B [F]: "met", "not met", or "not measured" when a figure is missing.
  verdict() {
    if [ -z "$2" ] || [ -z "$3" ]; then echo "not measured"; elif "$@"; then echo "met"; else
      echo "**not met**"; fi
  }
  twice() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= 2 * b) }'; }
  share() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { exit !(a >= f * b) }'; }
  within() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { exit !(a <= f * b) }'; }
  half() { within "$1" "$2" 0.5; }
  bpc="$(best_peer connect connect_ms min)"
  bpi="$(best_peer idle cpu_ms min)"
  echo "## Targets"
  echo
  echo "| target | mossgate | reference | verdict |"
  echo "|---|---:|---:|---|"
  for window in $WINDOWS; do
    for size in 32 400; do
      m="$(med mossgate "throughput${size}w$window" deliveries_per_s)"
      bp="$(best_peer "throughput${size}w$window" deliveries_per_s max)"
      echo "| throughput S=$size, window $window ≥ 2× the fastest peer | $(fmt "%.0f" "$m") | 2 × $(fmt "%.0f" "$bp") | $(verdict twice "$m" "$bp") |"
    done
  done
  for window in $WINDOWS; do
    for size in 32 400; do
      m="$(med mossgate "throughput${size}w$window" deliveries_per_s)"
      c="$(med ceiling "throughput${size}w$window" deliveries_per_s)"
      echo "| throughput S=$size, window $window ≥ 0.8× the ceiling | $(fmt "%.0f" "$m") | 0.8 × $(fmt "%.0f" "$c") | $(verdict share "$m" "$c" 0.8) |"
    done
  done
  for size in $LATENCY_SIZES; do
    m="$(med mossgate "latency$size" p50_us)"
    c="$(med ceiling "latency$size" p50_us)"
    echo "| latency p50 S=$size ≤ 1.1× the ceiling's (µs) | $(fmt '%.0f' "$m") | 1.1 × $(fmt '%.0f' "$c") | $(verdict within "$m" "$c" 1.1) |"
  done
  for size in $LATENCY_SIZES; do
    m="$(med mossgate "latency$size" p99_us)"
    bp="$(best_peer "latency$size" p99_us min)"
    echo "| latency p99 S=$size ≤ the best peer's (µs) | $(fmt '%.0f' "$m") | $(fmt '%.0f' "$bp") | $(verdict le "$m" "$bp") |"
  done
  echo "| connect ≤ the best peer's (ms) | $(fmt '%.1f' "$mgc") | $(fmt '%.1f' "$bpc") | $(verdict le "$mgc" "$bpc") |"
  echo "| idle CPU ≤ the best peer's (ms in ${IDLE_SECONDS} s) | $(fmt '%.2f' "$mgi") | $(fmt '%.2f' "$bpi") | $(verdict le "$mgi" "$bpi") |"
  echo "| RSS with 16 idle clients ≤ 0.5× ngircd's (KiB) | $(fmt '%.0f' "$(med mossgate idle rss_kb)") | 0.5 × $(fmt '%.0f' "$ng_rss") | $(verdict half "$(med mossgate idle rss_kb)" "$ng_rss") |"
  echo "| RSS with 16 idle clients < 2 MiB (KiB) | $(fmt '%.0f' "$(med mossgate idle rss_kb)") | 2048 | $(verdict within "$(med mossgate idle rss_kb)" 2047 1) |"
  for window in $WINDOWS; do
    m="$(med mossgate "throughput400w$window" deliveries_per_s)"
    c="$(med ceiling "throughput400w$window" deliveries_per_s)"
    echo "| throughput S=400, window $window ≥ the ceiling | $(fmt "%.0f" "$m") | $(fmt "%.0f" "$c") | $(verdict share "$m" "$c" 1) |"
  done
  for window in $WINDOWS; do
    m="$(med mossgate "throughput400w$window" cpu_ns_per_delivery)"
    c="$(med ceiling "throughput400w$window" cpu_ns_per_delivery)"
    echo "| CPU per delivery S=400, window $window ≤ the ceiling's (ns) | $(fmt "%.0f" "$m") | $(fmt "%.0f" "$c") | $(verdict le "$m" "$c") |"
  done
  for size in $LATENCY_SIZES; do
    [ "$size" = 400 ] || continue
    m="$(med mossgate "latency$size" p99_us)"
    c="$(med ceiling "latency$size" p99_us)"
    echo "| latency p99 S=$size ≤ the ceiling's (µs) | $(fmt '%.0f' "$m") | $(fmt '%.0f' "$c") | $(verdict le "$m" "$c") |"
  done
  for members in $CHANNEL_SIZES; do
    m="$(med mossgate "members$members" cpu_ns_per_message)"
    c="$(med ceiling "members$members" cpu_ns_per_message)"
    echo "| CPU per message with $members members ≤ 1.1× the ceiling's (ns) | $(fmt '%.0f' "$m") | 1.1 × $(fmt '%.0f' "$c") | $(verdict within "$m" "$c" 1.1) |"
  done
  echo
  # The same targets against the ceiling, round by round.
  if [ -s "$ROUNDS" ]; then
    sort -k1,1 -k2,2 -k3,3n -o "$ROUNDS" "$ROUNDS"
    echo "### Round by round against the ceiling"
    echo
    echo "The targets against the ceiling as each round measured them: mossgate's figure over the"
    echo "ceiling's of the same round (in the paired set, two runs seconds apart). Their median moves"
    echo "less with the host's drift over the run than the ratio of the two medians above."
    echo
    echo "| target (mossgate ÷ ceiling) | round by round | median | rounds met |"
    echo "|---|---|---:|---:|"
    for window in $WINDOWS; do
      round_row "throughput S=400, window $window ≥ 1.0×" "throughput400w$window" deliveries_per_s ge 1
    done
    for window in $WINDOWS; do
      round_row "CPU per delivery S=400, window $window ≤ 1.0×" "throughput400w$window" cpu_ns_per_delivery le 1
    done
    for size in $LATENCY_SIZES; do
      round_row "latency p50 S=$size ≤ 1.1×" "latency$size" p50_us le 1.1
    done
    for size in $LATENCY_SIZES; do
      [ "$size" = 400 ] || continue
      round_row "latency p99 S=$size ≤ 1.0×" "latency$size" p99_us le 1
    done
    for members in $CHANNEL_SIZES; do
      round_row "CPU per message with $members members ≤ 1.1×" "members$members" cpu_ns_per_message le 1.1
    done
    echo
  fi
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
  if [ "$ACK" = delayed ]; then ack_text="the kernel's delayed ACKs"; else
    ack_text="TCP_QUICKACK set again after every read"; fi
  echo "  TCP_NODELAY on the client side and $ack_text; it answers PING with PONG. Every"
  echo "  phase has a time limit; a run that hits it reports what it measured with \`complete=0\`"
  echo "  (counted in the tables)."
  if [ -n "$SERVER_CPU$LOADGEN_CPU" ]; then
    echo "- Pinning (\`taskset\`): every server thread on CPU ${SERVER_CPU:-any}, the load generator on CPU ${LOADGEN_CPU:-any}."
  else
    echo "- No pinning: the scheduler placed the server and the load generator."
  fi
  echo "- CPU: the server's on-CPU nanoseconds from /proc/PID/task/*/schedstat before and after (the"
  echo "  utime+stime of /proc/PID/stat, in clock ticks, where the kernel keeps no schedstat)."
  echo "- Memory: VmRSS and VmHWM from /proc/PID/status."
  echo "- Raw lines of every run: \`$(realpath --relative-to="$ROOT_DIR" "$RESULTS" 2>/dev/null || echo "$RESULTS")\`."
  echo "- Whole run (build, fetch and measurements): $(cat "$OUT_DIR/run.txt" 2>/dev/null)."
  echo "- Again: \`make bench\` (or \`bench/run_all.sh\`); the idle figure alone: \`bench/idle\`."
} >"$REPORT"

# Plots: throughput at each size and window; latency p50 and p99 at each size.
if command -v gnuplot >/dev/null; then
  : >"$OUT_DIR/throughput.dat"
  : >"$OUT_DIR/latency.dat"
  tcols=""
  lcols=""
  for name in $SERVERS; do
    has_data "$name" || continue
    row="\"$(display_name "$name")\""
    for window in $WINDOWS; do
      for size in 32 400; do
        v="$(med "$name" "throughput${size}w$window" deliveries_per_s)"
        row="$row ${v:-0}"
      done
    done
    echo "$row" >>"$OUT_DIR/throughput.dat"
    row="\"$(display_name "$name")\""
    for size in $LATENCY_SIZES; do
      p50="$(med "$name" "latency$size" p50_us)"
      p99="$(med "$name" "latency$size" p99_us)"
      row="$row ${p50:-0} ${p99:-0}"
    done
    echo "$row" >>"$OUT_DIR/latency.dat"
  done
  column=2
  for window in $WINDOWS; do
    for size in 32 400; do
      tcols="$tcols${tcols:+, }\"\" using (\$$column/1e6)$([ "$column" = 2 ] && echo ':xtic(1)') title \"${size} B, window $window\""
      column=$((column + 1))
    done
  done
  column=2
  for size in $LATENCY_SIZES; do
    lcols="$lcols${lcols:+, }\"\" using $column$([ "$column" = 2 ] && echo ':xtic(1)') title \"p50, ${size} B\""
    lcols="$lcols, \"\" using $((column + 1)) title \"p99, ${size} B\""
    column=$((column + 2))
  done
  tcols="\"$OUT_DIR/throughput.dat\"${tcols#\"\"}"
  lcols="\"$OUT_DIR/latency.dat\"${lcols#\"\"}"
  terminal="pngcairo size 900,500 font 'sans,10'"
  gnuplot -e "set terminal $terminal" -e "" >/dev/null 2>&1 || terminal="png size 900,500"
  gnuplot <<PLOT 2>"$OUT_DIR/gnuplot.log" || say "gnuplot failed (see $OUT_DIR/gnuplot.log)"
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
plot $tcols
set output "$OUT_DIR/bench-latency.png"
set title "One-way PRIVMSG delay at 200 messages/s to 15 receivers (lower is better)"
set ylabel "microseconds (log scale)"
set logscale y
set yrange [10:*]
plot $lcols
PLOT
fi

if [ -z "${BENCH_NO_DOC:-}" ]; then
  cp "$REPORT" "$ROOT_DIR/docs/BENCHMARKS.md"
  for plot in bench-throughput.png bench-latency.png; do
    [ -f "$OUT_DIR/$plot" ] && cp "$OUT_DIR/$plot" "$ROOT_DIR/docs/$plot"
  done
  say "wrote docs/BENCHMARKS.md"
fi
sed -n '/^## Summary/,/^## Throughput/p' "$REPORT" | grep -E '^\|' >&2
sed -n '/^## Targets/,/^## /p' "$REPORT" | grep -E '^\|' >&2
exit 0
