#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 60); names after the seconds run only those targets (scripts/fuzz.sh 60 fuzz_phone_link).
# A crash or sanitizer report fails the script. A target's own libFuzzer flags, one a line, live
# in fuzz/<target>.options; its seeds in fuzz/seeds/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
only=("$@")

cmake --preset fuzz >/dev/null
if ((${#only[@]} > 0)); then
    cmake --build --preset fuzz -j "$(nproc)" --target "${only[@]}"
else
    cmake --build --preset fuzz -j "$(nproc)" --target norvanta_fuzzers
fi

shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
    echo "fuzz: no targets built"
    exit 0
fi
for target in "${targets[@]}"; do
    [[ -x $target ]] || continue
    name=$(basename "$target")
    if ((${#only[@]} > 0)) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "fuzz: $name for ${seconds}s"
    dirs=("$corpus")
    [[ -d fuzz/seeds/$name ]] && dirs+=("fuzz/seeds/$name")
    flags=()
    [[ -f fuzz/$name.options ]] && mapfile -t flags < <(grep -v '^[[:space:]]*\(#\|$\)' "fuzz/$name.options")
    "$target" -max_total_time="$seconds" -print_final_stats=0 "${flags[@]}" "${dirs[@]}" \
        >"build/fuzz/$name.log" 2>&1 || {
        tail -n 40 "build/fuzz/$name.log"
        echo "fuzz: $name FAILED"
        exit 1
    }
    grep -E '^#[0-9]+[[:space:]]+DONE' "build/fuzz/$name.log" | tail -n 1 || true
done
echo "fuzz: all targets ran clean"
