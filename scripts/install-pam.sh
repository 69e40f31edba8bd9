#!/usr/bin/env bash
# Installs Norvanta's PAM pieces. Needs root; uses sudo otherwise.
#
#   scripts/install-pam.sh                 /etc/pam.d/norvanta (mode 0644, owner root), which the
#                                          application's password check and the tests labelled
#                                          "system" use; nothing when an identical file is there
#   scripts/install-pam.sh --remove        takes that file away again
#   scripts/install-pam.sh --sudo [BUILD]  lets the phone answer sudo: installs pam_norvanta.so
#                                          (from BUILD, default build/default) beside pam_unix.so
#                                          and puts the lines below before "@include common-auth"
#                                          in /etc/pam.d/sudo, keeping the file as it was
#   scripts/install-pam.sh --sudo --remove (or --remove-sudo) gives /etc/pam.d/sudo back exactly
#                                          as it was and removes the module when no service uses it
#
# Debian's common-auth calls "pam_unix.so nullok", which asks for the password itself and never
# looks at a token an earlier module set (only try_first_pass or use_first_pass make it do so).
# So the sudo service gets a check of its own for the token, and leaves common-auth alone:
#   auth optional pam_norvanta.so                              the phone's answer, if any
#   auth [success=done default=ignore] pam_unix.so use_first_pass nullok
#                                                              the system checks it; done if right
# With no token, or a wrong one, that line is ignored and common-auth asks as it always did.
# NORVANTA_PAM_ROOT puts every path under another folder (for the script's own test).
set -euo pipefail
cd "$(dirname "$0")/.."

root=${NORVANTA_PAM_ROOT:-}
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

marker="# Norvanta: the phone may answer; pam_unix checks (scripts/install-pam.sh --sudo --remove)"
norvanta_lines=(
    "$marker"
    "auth    optional                        pam_norvanta.so"
    "auth    [success=done default=ignore]   pam_unix.so use_first_pass nullok"
)

security_dir() {
    local unix
    for unix in "$root"/lib/*/security/pam_unix.so "$root"/usr/lib/*/security/pam_unix.so \
        "$root"/lib/security/pam_unix.so; do
        if [[ -f $unix ]]; then
            dirname "$unix"
            return
        fi
    done
    echo "install-pam: cannot find pam_unix.so, so not where PAM modules go" >&2
    exit 1
}

sudo_service=$root/etc/pam.d/sudo
sudo_backup=$root/var/lib/norvanta/pam.d-sudo.orig

# The service as --sudo makes it from the file as it was.
with_norvanta_lines() {
    awk -v block="$(printf '%s\n' "${norvanta_lines[@]}")" '
        !done && /^@include[ \t]+common-auth([ \t]|$)/ { print block; done = 1 }
        { print }
        END { if (!done) exit 3 }' "$1"
}

install_sudo() {
    local build=${1:-build/default}
    local module=$build/pam/pam_norvanta.so
    [[ -f $module ]] || { echo "install-pam: no $module; build it first" >&2; exit 1; }
    [[ -f $sudo_service ]] || { echo "install-pam: no $sudo_service (is sudo installed?)" >&2; exit 1; }
    local dir
    dir=$(security_dir)
    "${sudo_cmd[@]}" install -m 0644 -o root -g root "$module" "$dir/pam_norvanta.so"
    if grep -qxF "$marker" "$sudo_service"; then
        echo "install-pam: $sudo_service already asks Norvanta; module updated"
        return
    fi
    local changed
    changed=$(mktemp)
    trap 'rm -f "$changed"' RETURN
    if ! with_norvanta_lines "$sudo_service" >"$changed"; then
        echo "install-pam: $sudo_service has no \"@include common-auth\"; left as it is" >&2
        exit 1
    fi
    "${sudo_cmd[@]}" mkdir -p "$(dirname "$sudo_backup")"
    "${sudo_cmd[@]}" cp -p "$sudo_service" "$sudo_backup"
    # Written in place, so the file keeps its owner, mode and inode.
    "${sudo_cmd[@]}" tee "$sudo_service" <"$changed" >/dev/null
    echo "install-pam: $sudo_service asks Norvanta first (backup in $sudo_backup)"
}

remove_sudo() {
    if [[ -f $sudo_service ]] && ! grep -qxF "$marker" "$sudo_service"; then
        echo "install-pam: $sudo_service does not ask Norvanta; left as it is"
    elif [[ -f $sudo_backup ]] && cmp -s <(with_norvanta_lines "$sudo_backup") "$sudo_service"; then
        "${sudo_cmd[@]}" tee "$sudo_service" <"$sudo_backup" >/dev/null
        "${sudo_cmd[@]}" rm -f "$sudo_backup"
        "${sudo_cmd[@]}" rmdir --ignore-fail-on-non-empty "$(dirname "$sudo_backup")" 2>/dev/null || true
        echo "install-pam: $sudo_service is back as it was"
    else
        # Changed since (a package update, say): only our lines come out.
        local changed
        changed=$(mktemp)
        trap 'rm -f "$changed"' RETURN
        grep -vxF -e "${norvanta_lines[0]}" -e "${norvanta_lines[1]}" -e "${norvanta_lines[2]}" \
            "$sudo_service" >"$changed" || true
        "${sudo_cmd[@]}" tee "$sudo_service" <"$changed" >/dev/null
        "${sudo_cmd[@]}" rm -f "$sudo_backup"
        "${sudo_cmd[@]}" rmdir --ignore-fail-on-non-empty "$(dirname "$sudo_backup")" 2>/dev/null || true
        echo "install-pam: $sudo_service changed since; took out Norvanta's lines only"
    fi
    local dir
    dir=$(security_dir)
    if [[ -f $dir/pam_norvanta.so ]] && ! grep -lqs pam_norvanta "$root"/etc/pam.d/*; then
        "${sudo_cmd[@]}" rm -f "$dir/pam_norvanta.so"
        echo "install-pam: removed $dir/pam_norvanta.so"
    fi
}

case "${1:-}" in
--remove-sudo)
    remove_sudo
    exit 0
    ;;
--sudo)
    if [[ ${2:-} == --remove ]]; then
        remove_sudo
    else
        install_sudo "${2:-}"
    fi
    exit 0
    ;;
esac

source_file=packaging/pam/norvanta
target=$root/etc/pam.d/norvanta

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
