#!/usr/bin/env bash
# Installs Norvanta's PAM service file as /etc/pam.d/norvanta (mode 0644, owner root), so that
# the application's and the tests' password checks use it. Does nothing when an identical file
# is already in place. Needs root; uses sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

source_file=packaging/pam/norvanta
target=/etc/pam.d/norvanta

if [[ -f $target ]] && cmp -s "$source_file" "$target"; then
    echo "install-pam: $target is up to date"
    exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" install -D -m 0644 -o root -g root "$source_file" "$target"
echo "install-pam: installed $target"
