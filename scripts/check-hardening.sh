#!/usr/bin/env bash
# Checks that the executables that hold keys, and the login module that runs inside sudo, were
# built hardened: position-independent (ELF type DYN), a read-only relocation table bound at
# start-up (GNU_RELRO and BIND_NOW or the NOW flag), stack canaries (a call of
# __stack_chk_fail) and the checked forms of the C library's buffer calls (some __*_chk). Only
# for an optimised build without sanitizers, where the checked forms are on.
#
#     scripts/check-hardening.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
# The login module runs inside sudo and su, as root.
binaries=("$build/app/norvanta" "$build/tools/norvanta-phone" "$build/pam/pam_norvanta.so")

status=0
for binary in "${binaries[@]}"; do
    if [[ ! -f $binary ]]; then
        echo "hardening: $binary is missing; build it first" >&2
        status=1
        continue
    fi
    missing=()
    header=$(readelf -hW "$binary")
    segments=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary")
    symbols=$(readelf --dyn-syms -W "$binary")

    grep -Eq '^ *Type: +DYN ' <<<"$header" || missing+=("PIE (ELF type DYN)")
    grep -q 'GNU_RELRO' <<<"$segments" || missing+=("RELRO (GNU_RELRO segment)")
    grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
        missing+=("immediate binding (BIND_NOW / FLAGS_1 NOW)")
    grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("stack protector (__stack_chk_fail)")
    grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" ||
        missing+=("fortified calls (__*_chk, _FORTIFY_SOURCE)")

    if ((${#missing[@]} == 0)); then
        echo "hardening: $binary is hardened"
    else
        for what in "${missing[@]}"; do echo "hardening: $binary lacks $what" >&2; done
        status=1
    fi
done
exit $status
