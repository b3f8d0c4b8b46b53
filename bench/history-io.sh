#!/usr/bin/env bash
# What the history costs the disk: tavrel-host with the simulated installation of ./run (both
# machines, every zone sampled once a second), its bytes written to the block device counted
# by the kernel (/proc/PID/io write_bytes) over a stretch after a warm-up. The tree is copied
# under the build folder, so that the writes reach a real disk rather than a tmpfs.
#
#   bench/history-io.sh [seconds (default 120)] [host binary (default build/bin/tavrel-host)]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVREL_BUILD_DIR:-$here/build}"
seconds="${1:-120}"
host="${2:-$build/bin/tavrel-host}"
warmup=15
work="$(mktemp -d "${TAVREL_BENCH_DIR:-$build}/bench-history-io.XXXXXX")"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp -a "$build/tree" "$work/tree"
rm -rf "$work/tree/Host"
fs="$(stat -f -c %T "$work")"
if [ "$fs" = tmpfs ]; then echo "history-io: $work is on a tmpfs; the kernel counts no disk writes there" >&2; exit 1; fi
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$host" --install "$work/tree" --web "$here/web" --module "$build/bin/Tavrel.so" --bind 127.0.0.1 --port "$port" \
  >"$work/host.log" 2>&1 &
pid=$!
written() { awk '/^write_bytes/ { print $2 }' "/proc/$pid/io"; }
sleep "$warmup"
start="$(written)"
sleep "$seconds"
end="$(written)"
bytes=$((end - start))
echo "history-io: $host"
echo "history-io: $bytes bytes written in $seconds s after a ${warmup}-s warm-up: $(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.2f", b / s / 1000 }') kB/s (goal: under 5 kB/s)"
