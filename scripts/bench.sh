#!/usr/bin/env bash
# Runs the benchmarks several times and reports medians: the cost of sealing and opening an
# envelope against the sum of the raw primitives it needs, and framing speed; the computer's keys
# in a software TPM; the phone link's sending, attribution and outbox flush; the prompt
# watcher's idle scan and its AT-SPI scans of a real dialog; one 16 KiB message to a central over
# the local radio and over BlueZ (our stand-in for bluetoothd).
#
#   scripts/bench.sh [REPETITIONS] [protocol|keystore|transport|prompts|radio ...]   (default 25, all)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-25}
shift || true
if (($# > 0)); then suites=("$@"); else suites=(protocol keystore transport prompts radio); fi
wants() { [[ " ${suites[*]} " == *" $1 "* ]]; }

scripts/bootstrap.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" \
    --target norvanta_bench norvanta_key_store_bench norvanta_transport_bench \
    norvanta_prompt_scan_bench norvanta_radio_bench >/dev/null

if wants protocol; then
out=build/default/bench/results.json
# Random interleaving spreads the machine's slow spells over every benchmark alike, so the
# medians can be compared with each other.
build/default/bench/norvanta_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
t = lambda name: median[name]["cpu_time"]  # same unit for every entry (ns)
for name, b in median.items():
    print(f"{name:32s} {b['cpu_time']:12.1f} {b['time_unit']} CPU")
seal = ["BM_Raw_EcdhSharedSecret", "BM_Raw_Hkdf", "BM_Raw_AesGcmSeal", "BM_Raw_Sign"]
open_ = ["BM_Raw_Verify", "BM_Raw_EcdhSharedSecret", "BM_Raw_Hkdf", "BM_Raw_AesGcmOpen"]
raw = sum(t(n) for n in seal) + sum(t(n) for n in open_)
print(f"\nseal / raw seal primitives   {t('BM_Seal') / sum(t(n) for n in seal):.3f}")
print(f"open / raw open primitives   {t('BM_Open') / sum(t(n) for n in open_):.3f}")
print(f"(seal + open) / raw          {(t('BM_Seal') + t('BM_Open')) / raw:.3f}  (goal <= 1.05)")
frame = median["BM_FrameAndReassemble/185"]
print(f"frame + reassemble 16384 B at 185 B/frame: {frame['bytes_per_second'] / 1e6:.0f} MB/s")
PY
fi

if wants keystore; then

# The computer's keys in a software TPM (started by the benchmark), in the simulated store and
# as plain OpenSSL keys. The TPM works in another process, so these are wall-clock medians.
out=build/default/bench/key_store_results.json
build/default/bench/norvanta_key_store_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"

python3 - "$out" "$repetitions" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
agg = lambda kind: {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == kind}
median, mean = agg("median"), agg("mean")
ms = lambda name: median[name]["real_time"] / 1e6  # every entry is in ns
print(f"\n{'operation':10s} {'TPM':>10s} {'sim':>10s} {'OpenSSL':>10s}   (median wall-clock ms)")
for op in ["Create", "Restore", "Sign", "Agree"]:
    tpm, sim, ossl = ms(f"BM_{op}/0/real_time"), ms(f"BM_{op}/1/real_time"), ms(f"BM_OpenSSL_{op}/real_time")
    print(f"{op:10s} {tpm:10.3f} {sim:10.3f} {ossl:10.3f}   TPM/OpenSSL {tpm / ossl:6.1f}x")
print(f"\n{'envelope':10s} {'TPM':>10s} {'sim':>10s} {'memory':>10s}")
for op in ["Seal", "Open"]:
    print(f"{op:10s} " + " ".join(f"{ms(f'BM_{op}/{k}/real_time'):10.3f}" for k in range(3)))
create = mean["BM_Create/0/real_time"]
print(f"\nTPM creations per compact key: {create['attempts'] / create['keys']:.2f} "
      f"(over {create['keys'] * int(sys.argv[2]):.0f} keys)")
PY
fi

if wants transport; then
# The phone link: send to N connections against one seal and framing; attribution from an
# unassigned central (every channel tried, the sender last) and from an assigned one; outbox flush.
out=build/default/bench/transport_results.json
build/default/bench/norvanta_transport_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
us = lambda name: median[name]["cpu_time"] / 1e3  # every entry is in ns
base = us("BM_SealAndFrame")
print(f"\n{'send request':24s} {'median us':>10s} {'per connection':>15s} {'/ seal+frame':>13s}")
print(f"{'seal + frame (baseline)':24s} {base:10.1f}")
for n in (1, 4, 16):
    t = us(f"BM_SendRequest/{n}")
    print(f"{f'N = {n}':24s} {t:10.1f} {t / n:15.1f} {t / n / base:13.3f}  (goal <= 1.15)")
failed = us("BM_FailedOpen")
one = us("BM_AttributeUnassigned/1")
print(f"\n{'attribute envelope':24s} {'unassigned':>10s} {'assigned':>10s}   (median us)")
print(f"{'failed open (baseline)':24s} {failed:10.1f}")
for n in (1, 8, 32):
    print(f"{f'N = {n}':24s} {us(f'BM_AttributeUnassigned/{n}'):10.1f} {us(f'BM_AttributeAssigned/{n}'):10.1f}")
for n in (8, 32):
    per = (us(f"BM_AttributeUnassigned/{n}") - one) / (n - 1)
    print(f"per tried channel, N = {n:2d}: {per:7.1f} us = {per / failed:.3f} x one failed open")
print(f"\n{'outbox flush':24s} {'frames/s':>14s} {'MB/s':>10s}")
for length in (20, 185, 512):
    b = median[f"BM_OutboxFlush/{length}/iterations:300"]
    print(f"{f'{length} B per frame':24s} {b['frames_per_second']:14.3e} {b['bytes_per_second'] / 1e6:10.1f}")
PY
fi

if wants prompts; then
# The prompt watcher's scan: the idle scan's CPU time (this process and the children it waited
# for) with the /proc search and with a pgrep child over this machine's process list, as a share
# of one core at the 400 ms interval; and the AT-SPI scans of a real zenity dialog in a private
# desktop session (started and stopped by the benchmark).
out=build/default/bench/prompt_scan_results.json
build/default/bench/norvanta_prompt_scan_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
ns = lambda name: median[name]["real_time"] * scale[median[name]["time_unit"]]
us = lambda name: ns(name) / 1e3
proc, pgrep = us("BM_IdleScan_ProcSearch/manual_time"), us("BM_IdleScan_PgrepChild/manual_time")
print(f"\nidle scan, CPU per scan (median): /proc {proc:.0f} us, pgrep child {pgrep:.0f} us "
      f"(pgrep / proc {pgrep / proc:.1f}x)")
print(f"at one scan per 400 ms: /proc {proc / 4000:.3f} % of one core, pgrep {pgrep / 4000:.3f} %"
      f"  (goal < 0.5 %)")
for name in ["BM_AtspiScan_KnownPrompt/real_time", "BM_AtspiScan_NewDialog/real_time"]:
    b = median[name]
    print(f"{name.split('/')[0]:26s} {ns(name) / 1e6:8.2f} ms wall, "
          f"{b['process_cpu_us'] / 1e3:6.2f} ms CPU of this process")
PY
fi

if wants radio; then
# One 16 KiB message to one central: frames per second and the cost per frame over BlueZ (against
# the stand-in, whose own time is in the wall clock but not in this process's CPU) next to the
# local radio's, as ratios of one run.
out=build/default/bench/radio_results.json
build/default/bench/norvanta_radio_bench --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"].split("/")[0]: b for b in data["benchmarks"]
          if b.get("aggregate_name") == "median"}
local, bluez = median["localRadio"], median["bluezRadio"]
for name, b in (("local radio", local), ("BlueZ", bluez)):
    print(f"{name:12s} {b['real_time']:7.2f} {b['time_unit']} a 16 KiB message, "
          f"{b['frames'] / 1e3:6.1f}k frames/s, {b['frame_cost'] * 1e6:5.1f} us a frame, "
          f"{b['cpu_time']:6.2f} {b['time_unit']} CPU")
print(f"\nBlueZ / local radio, per frame: {bluez['frame_cost'] / local['frame_cost']:.2f} wall, "
      f"{bluez['cpu_time'] / local['cpu_time']:.2f} CPU of this process")
PY
fi
