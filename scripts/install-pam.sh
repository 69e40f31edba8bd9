#!/usr/bin/env bash
# Installs Norvanta's PAM service file as /etc/pam.d/norvanta (mode 0644, owner root), which the
# application's password check and the tests labelled "system" use. Does nothing when an
# identical file is already in place. With --remove, takes it away again (after a run of those
# tests on a machine that had none). Needs root; uses sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

source_file=packaging/pam/norvanta
target=/etc/pam.d/norvanta

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

if [[ ${1:-} == --remove ]]; then
    # Only our own file: one that differs was not put there by this script.
    if [[ -f $target ]] && ! cmp -s "$source_file" "$target"; then
        echo "install-pam: $target differs from $source_file; left in place" >&2
        exit 1
    fi
    "${sudo_cmd[@]}" rm -f "$target"
    echo "install-pam: removed $target"
    exit 0
fi

if [[ -f $target ]] && cmp -s "$source_file" "$target"; then
    echo "install-pam: $target is up to date"
    exit 0
fi

"${sudo_cmd[@]}" install -D -m 0644 -o root -g root "$source_file" "$target"
echo "install-pam: installed $target"
