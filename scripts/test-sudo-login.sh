#!/usr/bin/env bash
# The real sudo answered by the phone, end to end, on this machine (ctest label "system"):
# a throwaway account with a sudoers entry, a stand-in for its Norvanta (the real login
# requests backend, pam/testing/login_answerer) and /etc/pam.d/sudo as scripts/install-pam.sh
# --sudo makes it. Runs `sudo -k -S true` as the account with nothing on standard input, so it
# succeeds only when no password question comes. Checks too that Debian's common-auth alone
# does not take the module's token. Puts everything back (account, sudoers entry, runtime
# folder, /etc/pam.d/sudo exactly), also on failure. Needs root and sudo.
#   scripts/test-sudo-login.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
answerer=$build/pam/login_answerer
[[ $(id -u) -eq 0 ]] || { echo "test-sudo-login: needs root" >&2; exit 1; }
command -v sudo >/dev/null || { echo "test-sudo-login: sudo is not installed" >&2; exit 1; }

user=nvsudo$$
password="juist-$$-wachtwoord"
sudoers=/etc/sudoers.d/norvanta-test-$$
original=$(mktemp)
cp -p /etc/pam.d/sudo "$original"
answerer_pid=
made_runtime=

cleanup() {
    set +e
    [[ -n $answerer_pid ]] && kill "$answerer_pid" 2>/dev/null && wait "$answerer_pid" 2>/dev/null
    scripts/install-pam.sh --sudo --remove >/dev/null
    if ! cmp -s "$original" /etc/pam.d/sudo; then cp -p "$original" /etc/pam.d/sudo; fi
    rm -f "$original" "$sudoers"
    [[ -n $made_runtime ]] && rm -rf "$made_runtime"
    userdel -r "$user" 2>/dev/null || echo "test-sudo-login: could not remove the account $user" >&2
}
trap cleanup EXIT

useradd --create-home --shell /bin/sh "$user"
echo "$user:$password" | chpasswd
echo "$user ALL=(ALL) ALL" >"$sudoers"
chmod 0440 "$sudoers"
uid=$(id -u "$user")
if [[ ! -d /run/user ]]; then
    made_runtime=/run/user
elif [[ ! -d /run/user/$uid ]]; then
    made_runtime=/run/user/$uid
fi
install -d -m 0700 -o "$user" -g "$user" "/run/user/$uid"

start_answerer() {
    [[ -n $answerer_pid ]] && kill "$answerer_pid" && wait "$answerer_pid" || true
    coproc ANSWERER { exec "$answerer" "$user" "$@" 60; }
    answerer_pid=$ANSWERER_PID
    read -r -t 5 ready <&"${ANSWERER[0]}"
    [[ $ready == listening ]] || { echo "test-sudo-login: the answerer did not start" >&2; exit 1; }
}

# 0 when sudo ran the command without asking for a password.
sudo_without_question() {
    runuser -u "$user" -- sudo -k -S -p '' true </dev/null >/dev/null 2>&1
}

failures=0
check() {
    local label=$1 expected=$2 got=0
    sudo_without_question || got=$?
    if { [[ $expected == runs ]] && ((got == 0)); } || { [[ $expected == asks ]] && ((got != 0)); }; then
        echo "test-sudo-login: ok: $label"
    else
        echo "test-sudo-login: FAILED: $label (sudo exited $got)"
        failures=$((failures + 1))
    fi
}

check "no Norvanta lines: sudo asks" asks
scripts/install-pam.sh --sudo "$build" >/dev/null
start_answerer --password "$password"
check "approved on the phone: sudo runs without a question" runs
start_answerer --password "not-the-password"
check "approved with a password the system refuses: sudo asks" asks
start_answerer --decline
check "declined: sudo asks" asks
kill "$answerer_pid"; wait "$answerer_pid" || true; answerer_pid=
check "Norvanta not running: sudo asks" asks

# Debian's common-auth as it stands ("pam_unix.so nullok"): the module's token is not used.
scripts/install-pam.sh --sudo --remove >/dev/null
awk '/^@include[ \t]+common-auth/ && !done { print "auth optional pam_norvanta.so"; done = 1 } { print }' \
    "$original" >/etc/pam.d/sudo
start_answerer --password "$password"
check "common-auth alone ignores the token: sudo asks" asks
cp -p "$original" /etc/pam.d/sudo

scripts/install-pam.sh --sudo "$build" >/dev/null
scripts/install-pam.sh --sudo --remove >/dev/null
if cmp -s "$original" /etc/pam.d/sudo && [[ $(stat -c %a:%U "$original") == $(stat -c %a:%U /etc/pam.d/sudo) ]]; then
    echo "test-sudo-login: ok: --sudo --remove gives /etc/pam.d/sudo back exactly"
else
    echo "test-sudo-login: FAILED: /etc/pam.d/sudo differs after --sudo --remove"
    failures=$((failures + 1))
fi
((failures == 0))
