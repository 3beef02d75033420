# Sourced by the benchmark scripts: how to start and stop each server under test (mossgate, the
# three Debian peers unpacked by fetch-peers.sh, and the fan-out relay) in a temporary directory
# on a free loopback port, with a configuration written here that turns off DNS and ident
# lookups and every flood limit the server lets us turn off. start_server leaves the server's PID
# in SERVER_PID (the PID of the server process itself, never of a wrapper) and returns non-zero,
# with SERVER_ERROR set, when the server cannot be started. stop_server ends it with SIGTERM by
# that PID, and with SIGKILL only if it is still there after a few seconds.

BENCH_DIR="${BENCH_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"
ROOT_DIR="${ROOT_DIR:-$(cd "$BENCH_DIR/.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
PEERS="${BENCH_PEERS_DIR:-$BENCH_DIR/.peers}"
SERVER_PID=""
SERVER_ERROR=""
SERVER_DIR=""

peer_ld_path() {
  find "$PEERS/lib" -type d -name 'x86_64-linux-gnu' 2>/dev/null | tr '\n' ':'
}

# Port numbers in use (any state) on this machine, from /proc/net/tcp and tcp6.
ports_in_use() {
  local file sl local_address rest
  for file in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$file" ] || continue
    while read -r sl local_address rest; do
      [ "$sl" = "sl" ] && continue
      echo $((16#${local_address##*:}))
    done <"$file"
  done | sort -un
}

# free_port: prints a TCP port that nothing on this machine uses.
free_port() {
  local used port i
  used=" $(ports_in_use | tr '\n' ' ') "
  for i in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    case "$used" in *" $port "*) continue ;; esac
    echo "$port"
    return 0
  done
  return 1
}

# is_listening PORT: true when some socket listens on PORT (state 0A in /proc/net/tcp or tcp6:
# mossgate's default listener is one IPv6 socket that also takes IPv4 clients, which only tcp6
# lists).
is_listening() {
  local hex file tables=()
  hex="$(printf '%04X' "$1")"
  for file in /proc/net/tcp /proc/net/tcp6; do [ -r "$file" ] && tables+=("$file"); done
  awk -v h="$hex" 'FNR > 1 && $4 == "0A" { n = split($2, a, ":"); if (a[n] == h) found = 1 }
    END { exit found ? 0 : 1 }' "${tables[@]}"
}

# wait_listening PORT SECONDS: waits, in steps of 50 ms, for a listener on PORT.
wait_listening() {
  local port="$1" steps=$(($2 * 20)) i
  for i in $(seq 1 "$steps"); do
    is_listening "$port" && return 0
    sleep 0.05
  done
  return 1
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

motd_lines() {
  printf 'MOSSGATE benchmark message of the day.\r\nThree short lines, the same on every\r\nserver under test.\r\n'
}

# TLS variants (NAME-tls in start_server): a third argument, the TLS port, and the certificate
# and key that run_all.sh made for the run in BENCH_TLS_CERT and BENCH_TLS_KEY, copied into the
# server's directory.
copy_tls_files() {
  local dir="$1"
  [ -r "${BENCH_TLS_CERT:-}" ] && [ -r "${BENCH_TLS_KEY:-}" ] ||
    { SERVER_ERROR="no certificate made for the TLS runs"; return 1; }
  cp "$BENCH_TLS_CERT" "$dir/cert.pem" && cp "$BENCH_TLS_KEY" "$dir/key.pem" &&
    chmod 0600 "$dir/key.pem"
}

start_mossgate() {
  local dir="$1" port="$2" tls_port="${3:-}"
  local binary="${MOSSGATE_BIN:-$BUILD_DIR/mossgate}"
  if [ ! -x "$binary" ]; then
    SERVER_ERROR="no binary at $binary"
    return 1
  fi
  printf 'port, %s\r\ndomain,bench.local\r\n' "$port" >"$dir/MOSSGATE.INI"
  if [ -n "$tls_port" ]; then
    copy_tls_files "$dir" || return 1
    printf 'tlsport,%s\r\ntlscert,cert.pem\r\ntlskey,key.pem\r\n' "$tls_port" >>"$dir/MOSSGATE.INI"
  fi
  motd_lines >"$dir/MOTD.TXT"
  : >"$dir/OPERS.INI"
  (cd "$dir" && exec "$binary" ${MOSSGATE_ARGS:-} </dev/null >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
}

start_ngircd() {
  local dir="$1" port="$2" tls_port="${3:-}"
  local binary="$PEERS/ngircd/usr/sbin/ngircd"
  [ -x "$binary" ] || { SERVER_ERROR="not fetched"; return 1; }
  motd_lines | tr -d '\r' >"$dir/motd.txt"
  mkdir -p "$dir/conf.d"
  cat >"$dir/ngircd.conf" <<EOF
[Global]
	Name = ngircd.bench.local
	Info = benchmark peer
	Listen = 127.0.0.1
	Ports = $port
	MotdFile = $dir/motd.txt
	PidFile = $dir/ngircd.pid
	HelpFile = $dir/none.txt
[Limits]
	MaxConnections = 0
	MaxConnectionsIP = 0
	MaxJoins = 0
	MaxNickLength = 30
	MaxPenaltyTime = 0
	PingTimeout = 600
	PongTimeout = 600
	IdleTimeout = 0
[Options]
	DNS = no
	Ident = no
	PAM = no
	IncludeDir = $dir/conf.d
EOF
  if [ -n "$tls_port" ]; then
    # Debian's ngircd is built with GnuTLS ("+SSL" in ngircd --version).
    copy_tls_files "$dir" || return 1
    printf '[SSL]\n\tCertFile = %s\n\tKeyFile = %s\n\tPorts = %s\n' "$dir/cert.pem" \
      "$dir/key.pem" "$tls_port" >>"$dir/ngircd.conf"
  fi
  (cd "$dir" && exec env LD_LIBRARY_PATH="$(peer_ld_path)" "$binary" -n -f "$dir/ngircd.conf" \
    </dev/null >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
}

start_inspircd() {
  local dir="$1" port="$2"
  local binary="$PEERS/inspircd/usr/sbin/inspircd"
  local modules="$PEERS/inspircd/usr/lib/inspircd/modules"
  [ -x "$binary" ] || { SERVER_ERROR="not fetched"; return 1; }
  motd_lines | tr -d '\r' >"$dir/motd.txt"
  cat >"$dir/inspircd.conf" <<EOF
<server name="inspircd.bench.local" description="benchmark peer" network="bench" id="01B">
<admin name="bench" nick="bench" email="bench@localhost">
<bind address="127.0.0.1" port="$port" type="clients">
<connect name="bench" allow="*" timeout="60" pingfreq="600" maxchans="50"
         hardsendq="64M" softsendq="64M" recvq="1M" threshold="100000000"
         commandrate="1000000000" fakelag="no" localmax="1000" globalmax="1000"
         maxconnwarn="no" resolvehostnames="no" useident="no" limit="5000">
<cidr ipv4clone="32" ipv6clone="128">
<files motd="$dir/motd.txt">
<dns server="127.0.0.1" timeout="1">
<pid file="$dir/inspircd.pid">
<performance netbuffersize="65536" somaxconn="128" softlimit="1024" clonesonconnect="no"
             quietbursts="yes">
<limits maxnick="30">
<path configdir="$dir" datadir="$dir" logdir="$dir" moduledir="$modules" runtimedir="$dir">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="$dir/ircd.log">
EOF
  (cd "$dir" && exec env LD_LIBRARY_PATH="$(peer_ld_path)" "$binary" --config "$dir/inspircd.conf" \
    --nofork --runasroot </dev/null >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
}

start_hybrid() {
  local dir="$1" port="$2"
  local binary="$PEERS/ircd-hybrid/usr/sbin/ircd-hybrid"
  local modules="$PEERS/ircd-hybrid/usr/lib/ircd-hybrid/modules"
  [ -x "$binary" ] || { SERVER_ERROR="not fetched"; return 1; }
  # Its DNS resolver has no off switch: it may run only where /etc/resolv.conf names loopback
  # (run_all.sh arranges that in a private namespace), so no query leaves the machine.
  if ! grep -qE '^nameserver[[:space:]]+127\.' /etc/resolv.conf 2>/dev/null ||
    grep -E '^nameserver' /etc/resolv.conf | grep -qvE '[[:space:]]127\.'; then
    SERVER_ERROR="needs a private namespace whose resolv.conf names 127.0.0.1"
    return 1
  fi
  # It also loads its modules from the path it was built with, shown there by run_all.sh.
  if [ ! -d /usr/lib/ircd-hybrid/modules/autoload ]; then
    SERVER_ERROR="needs a private namespace showing its modules under /usr/lib/ircd-hybrid"
    return 1
  fi
  motd_lines | tr -d '\r' >"$dir/motd.txt"
  cat >"$dir/ircd.conf" <<EOF
serverinfo {
	name = "hybrid.bench.local";
	sid = "0HB";
	description = "benchmark peer";
	network_name = "bench";
	network_description = "bench";
	hub = no;
	default_max_clients = 1000;
	max_nick_length = 30;
	max_topic_length = 300;
};
admin { name = "bench"; description = "bench"; email = "<bench@localhost>"; };
class {
	name = "users";
	ping_time = 10 minutes;
	number_per_ip_local = 1000;
	number_per_ip_global = 1000;
	max_number = 1000;
	number_per_cidr = 1000;
	cidr_bitlen_ipv4 = 32;
	cidr_bitlen_ipv6 = 128;
	sendq = 64 megabytes;
	recvq = 8000 bytes;
	max_channels = 50;
};
listen { host = "127.0.0.1"; port = $port; };
auth {
	user = "*@*";
	class = "users";
	flags = exceed_limit, can_flood, no_tilde;
};
motd { mask = "*"; file = "$dir/motd.txt"; };
channel {
	max_channels = 50;
	default_join_flood_count = 0;
	default_join_flood_time = 0;
};
general {
	disable_auth = yes;
	default_floodcount = 0;
	default_floodtime = 0;
	throttle_count = 1000;
	throttle_time = 0;
	ping_cookie = no;
	anti_nick_flood = no;
	max_targets = 20;
	invisible_on_connect = no;
	anti_spam_exit_message_time = 0;
	warn_no_connect_block = no;
};
modules {
	path = "$modules";
	path = "$modules/autoload";
};
log { use_logging = no; };
EOF
  cp "$dir/motd.txt" "$dir/ircd.motd"
  chown -R nobody "$dir" 2>/dev/null || chmod -R a+rwX "$dir"
  local -a run_as=()
  if [ "$(id -u)" = 0 ]; then
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  (cd "$dir" && exec "${run_as[@]}" env LD_LIBRARY_PATH="$(peer_ld_path)" "$binary" -foreground \
    -configfile "$dir/ircd.conf" -pidfile "$dir/ircd.pid" -logfile "$dir/ircd.log" \
    -klinefile "$dir/kline.db" -dlinefile "$dir/dline.db" -xlinefile "$dir/xline.db" \
    -resvfile "$dir/resv.db" </dev/null >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
}

start_relay() {
  local dir="$1" port="$2"
  local binary="${RELAY_BIN:-$BUILD_DIR/bench/fanout_relay}"
  [ -x "$binary" ] || { SERVER_ERROR="no binary at $binary"; return 1; }
  (cd "$dir" && exec "$binary" --port "$port" --max-seconds 1800 </dev/null \
    >"$dir/server.log" 2>&1) &
  SERVER_PID=$!
}

# start_server NAME: starts NAME on a free port in a new temporary directory; sets SERVER_PID,
# SERVER_PORT and SERVER_DIR, and waits (at most 10 s) until it listens. NAME-tls (mossgate and
# ngircd only) starts it with a TLS port as well, and SERVER_PORT is then the TLS port.
start_server() {
  local name="$1" base="${1%-tls}" tls_port="" i
  SERVER_PID=""
  SERVER_ERROR=""
  SERVER_PORT="$(free_port)" || { SERVER_ERROR="no free port"; return 1; }
  if [ "$base" != "$name" ]; then
    case "$base" in
      mossgate | ngircd) ;;
      *) SERVER_ERROR="no TLS set-up for $base"; return 1 ;;
    esac
    for i in 1 2 3 4 5; do
      tls_port="$(free_port)" || { SERVER_ERROR="no free port"; return 1; }
      [ "$tls_port" != "$SERVER_PORT" ] && break
    done
  fi
  SERVER_DIR="$(mktemp -d "${TMPDIR:-/tmp}/bench-$name.XXXXXX")"
  chmod 0755 "$SERVER_DIR"
  case "$base" in
    mossgate) start_mossgate "$SERVER_DIR" "$SERVER_PORT" "$tls_port" ;;
    ngircd) start_ngircd "$SERVER_DIR" "$SERVER_PORT" "$tls_port" ;;
    inspircd) start_inspircd "$SERVER_DIR" "$SERVER_PORT" ;;
    ircd-hybrid) start_hybrid "$SERVER_DIR" "$SERVER_PORT" ;;
    ceiling) start_relay "$SERVER_DIR" "$SERVER_PORT" ;;
    *) SERVER_ERROR="unknown server"; false ;;
  esac || return 1
  if ! wait_listening "$SERVER_PORT" 10 || ! alive "$SERVER_PID"; then
    SERVER_ERROR="did not start: $(tail -n 3 "$SERVER_DIR/server.log" 2>/dev/null | tr '\n' ' ')"
    stop_server
    return 1
  fi
  if [ -n "$tls_port" ]; then
    if ! wait_listening "$tls_port" 5; then
      SERVER_ERROR="no TLS listener: $(tail -n 3 "$SERVER_DIR/server.log" 2>/dev/null | tr '\n' ' ')"
      stop_server
      return 1
    fi
    SERVER_PORT="$tls_port"
  fi
  return 0
}

stop_server() {
  local pid="$SERVER_PID" i
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then
      echo "bench: PID $pid ignored SIGTERM; sending SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  fi
  SERVER_PID=""
  if [ -n "$SERVER_DIR" ] && [ -z "${BENCH_KEEP_DIRS:-}" ]; then rm -rf "$SERVER_DIR"; fi
  SERVER_DIR=""
}

server_version() {
  case "$1" in
    mossgate) "${MOSSGATE_BIN:-$BUILD_DIR/mossgate}" --version 2>/dev/null | head -n 1 ;;
    ngircd | inspircd | ircd-hybrid) cat "$PEERS/$1/VERSION" 2>/dev/null || echo "not fetched" ;;
    ceiling) echo "bench/fanout_relay" ;;
  esac
}
