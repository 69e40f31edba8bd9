#!/usr/bin/env bash
# Checks norvanta-phone's command-line contract where no Mac is needed: usage errors, codes that
# are no pairing codes or have expired, nobody listening, a Mac that never answers, and state
# directories and files that are not private. norvanta-proto makes the codes and their images.
set -uo pipefail
phone=$1
proto=$2
work=$(mktemp -d)
listener=
cleanup() {
    [[ -n $listener ]] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0

check() {  # check NAME EXPECTED ACTUAL
    if [[ "$2" == "$3" ]]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    fi
}
# check_run NAME STATUS REGEX COMMAND...: the exit status, and standard error matching REGEX.
check_run() {
    local name=$1 expected=$2 pattern=$3
    shift 3
    local err status
    err=$("$@" 2>&1 >/dev/null)
    status=$?
    check "$name (status)" "$expected" "$status"
    if [[ ! "$err" =~ $pattern ]]; then
        failures=$((failures + 1))
        printf 'FAIL %s (message)\n  pattern: %s\n  actual:  %q\n' "$name" "$pattern" "$err"
    else
        passes=$((passes + 1))
    fi
}

now_ms=$(($(date +%s) * 1000))
"$proto" keygen >"$work/mac.id"
"$proto" public-keys "$work/mac.id" >"$work/mac.keys"
url_of() { sed -e 's/.*"url":"\([^"]*\)".*/\1/' -e 's#\\/#/#g'; }
url=$("$proto" invite --mac-id E621E1F8-C36C-495A-93FC-0C247A3E6E5F --mac-name Studio \
    --keys "$work/mac.keys" --now "$now_ms" | url_of)
old_url=$("$proto" invite --mac-id E621E1F8-C36C-495A-93FC-0C247A3E6E5F --mac-name Studio \
    --keys "$work/mac.keys" --now $((now_ms - 3600000)) | url_of)
"$proto" qr --out "$work/code.png" "$url" >/dev/null
"$proto" qr --out "$work/other.png" "https://example.org/" >/dev/null
printf 'not an image' >"$work/broken.png"
state=$work/state
missing=$work/missing.sock

# Usage: status 2 and the reason.
while IFS='|' read -r name pattern args; do
    # shellcheck disable=SC2086
    check_run "usage: $name" 2 "$pattern" "$phone" $args
done <<'EOF'
no command|missing command|
unknown command|unknown command fly|fly
pair without a code|exactly one of|pair
pair with two codes|exactly one of|pair --url a --image b
unknown option|unknown option --colour|pair --url a --colour red
option without value|needs a value|pair --url
bad kind|--kind must be|pair --url a --kind android
bad biometry|--biometry must be|run --decline --biometry iris
bad timeout|--timeout must be|pair --url a --timeout soon
run without an answer mode|one of --approve|run
run with two answer modes|one of --approve|run --approve auto --decline
bad approve mode|--approve must be|run --approve maybe
EOF

# Codes: not Norvanta's, expired, unreadable images.
check_run "a URL that is no pairing code" 1 "not a Norvanta pairing code" \
    "$phone" pair --url "https://example.org/" --state "$state" --socket "$missing"
check_run "a damaged pairing code" 1 "not a Norvanta pairing code" \
    "$phone" pair --url "norvanta://pair?d=AAAA" --state "$state" --socket "$missing"
check_run "an expired code" 1 "expired" \
    "$phone" pair --url "$old_url" --state "$state" --socket "$missing"
check_run "an image whose code is not Norvanta's" 1 "not a Norvanta pairing code" \
    "$phone" pair --image "$work/other.png" --state "$state" --socket "$missing"
check_run "a file that is no PNG" 1 "cannot read the image" \
    "$phone" pair --image "$work/broken.png" --state "$state" --socket "$missing"
check "no state left by codes that failed" no "$([[ -e $state ]] && echo yes || echo no)"

# Nobody listening: no socket file, or a socket file nobody serves.
check_run "no socket" 1 "no Mac is listening on $missing" \
    "$phone" pair --image "$work/code.png" --state "$state" --socket "$missing"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/stale.sock"
check_run "a stale socket" 1 "no Mac is listening" \
    "$phone" pair --url "$url" --state "$state" --socket "$work/stale.sock"
check "the state directory is private" 700 "$(stat -c %a "$state")"

# A peer that takes the connection and never answers, as a Mac that is not showing this code.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
conns = []
while True:
    conns.append(s.accept()[0])
' "$work/silent.sock" &
listener=$!
for _ in $(seq 50); do [[ -S $work/silent.sock ]] && break; sleep 0.1; done
check_run "a Mac that never answers" 1 "did not answer the pair request within 1 s" \
    timeout 20 "$phone" pair --url "$url" --timeout 1 --state "$state" --socket "$work/silent.sock"

# State: not ours to trust when others may read or write it.
check_run "run before pairing" 1 "not paired" \
    "$phone" run --decline --state "$work/never" --socket "$missing"
mkdir -m 755 "$work/open"
check_run "an open state directory" 1 "open to other users \(mode 0755\)" \
    "$phone" run --decline --state "$work/open" --socket "$missing"
check_run "pair into an open state directory" 1 "open to other users" \
    "$phone" pair --url "$url" --state "$work/open" --socket "$missing"
printf 'x' >"$work/file"
check_run "a state path that is a file" 1 "not a directory" \
    "$phone" unpair --state "$work/file" --socket "$missing"
mkdir -m 700 "$work/loose"
printf '{}' >"$work/loose/state.json"
chmod 644 "$work/loose/state.json"
check_run "an open state file" 1 "open to other users \(mode 0644\)" \
    "$phone" run --decline --state "$work/loose" --socket "$missing"
chmod 600 "$work/loose/state.json"
check_run "a damaged state file" 1 "is damaged" \
    "$phone" run --decline --state "$work/loose" --socket "$missing"
mkdir -m 700 "$work/linked"
ln -s "$work/loose/state.json" "$work/linked/state.json"
check_run "a state file that is a link" 1 "not a regular file" \
    "$phone" run --decline --state "$work/linked" --socket "$missing"
if ((EUID == 0)) && id nobody >/dev/null 2>&1; then
    mkdir -m 700 "$work/theirs"
    chown nobody "$work/theirs"
    check_run "a state directory of another user" 1 "belongs to another user" \
        "$phone" run --decline --state "$work/theirs" --socket "$missing"
fi

echo "$passes passed, $failures failed"
((failures == 0))
