#!/usr/bin/env bash
# Measures the whole application: resident memory of `norvanta --simulate` once its two phones
# are paired and it is idle, its CPU over a quiet minute with the prompt watcher polling, and the
# time from a prompt appearing to its request reaching a phone (norvanta_app_latency).
#
#   scripts/bench-app.sh [IDLE_SECONDS] [TRIALS]   (default 60 and 20)
set -euo pipefail
cd "$(dirname "$0")/.."
idle_seconds=${1:-60}
trials=${2:-20}

scripts/bootstrap.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target norvanta norvanta_app_latency >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Offscreen: no display is needed, and none is measured.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work build/default/app/norvanta --simulate \
    >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 300); do
    if (($(grep -c "Wachtwoord ingesteld en bevestigd" "$work/log" || true) >= 2)); then break; fi
    sleep 0.1
done
if (($(grep -c "Wachtwoord ingesteld en bevestigd" "$work/log" || true) < 2)); then
    echo "bench-app: the two simulated phones did not pair within 30 s" >&2
    cat "$work/log" >&2
    exit 1
fi
sleep 3

rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$idle_seconds"
after=$(ticks)
python3 - "$rss_kb" "$before" "$after" "$hz" "$idle_seconds" <<'PY'
import sys
rss_kb, before, after, hz, seconds = map(float, sys.argv[1:])
print(f"norvanta --simulate, two phones paired, idle: resident {rss_kb / 1024:.1f} MB (goal < 40 MB)")
cpu = (after - before) / hz
print(f"CPU over {seconds:.0f} s idle: {cpu:.2f} s = {100 * cpu / seconds:.2f} % of one core (goal < 1 %)")
PY

build/default/bench/norvanta_app_latency "$trials" | tail -1
