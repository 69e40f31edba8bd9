#!/usr/bin/env bash
# Checks norvanta-proto against its command-line contract, end to end.
set -uo pipefail
proto=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
check_match() {  # check_match NAME REGEX ACTUAL
    if [[ "$3" =~ $2 ]]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        printf 'FAIL %s\n  pattern: %s\n  actual:  %q\n' "$1" "$2" "$3"
    fi
}
status() { "$@" >/dev/null 2>&1; echo $?; }

now=1765000000000
"$proto" keygen >"$work/mac.id"
"$proto" keygen >"$work/phone.id"
"$proto" public-keys "$work/mac.id" >"$work/mac.keys"
"$proto" public-keys "$work/phone.id" >"$work/phone.keys"
b64='[A-Za-z0-9+\\/]+=*'
check_match "keygen form" "^\{\"agreement\":\"$b64\",\"signing\":\"$b64\"\}$" "$(cat "$work/mac.id")"
check_match "public-keys form" "^\{\"agreement\":\"B$b64\",\"signing\":\"B$b64\"\}$" "$(cat "$work/mac.keys")"

# seal and open, one channel per run: the second copy of an envelope is a replay.
unpair='{"unpair":{}}'
approval='{"approval":{"key":"AAEC","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestNonce":"AwQF"}}'
sealed=$(printf '%s\n%s\n{"bogus":{}}\n' "$unpair" "$approval" |
    "$proto" seal --identity "$work/mac.id" --peer "$work/phone.keys" --role mac --now $now)
check "seal refuses what a Mac may not send" "error: messageNotAllowed" "$(sed -n 2p <<<"$sealed")"
check "seal refuses JSON that is no message" "error: malformed" "$(sed -n 3p <<<"$sealed")"
envelope=$(sed -n 1p <<<"$sealed")
opened=$(printf '%s\n%s\n\n' "$envelope" "$envelope" |
    "$proto" open --identity "$work/phone.id" --peer "$work/mac.keys" --role phone --now $((now + 30000)))
check "open, replay, empty line" $'{"unpair":{}}\nerror: replayed\nerror: malformed' "$opened"
check "open outside the time window" "error: outsideTimeWindow" "$(printf '%s\n' "$envelope" |
    "$proto" open --identity "$work/phone.id" --peer "$work/mac.keys" --role phone --now $((now + 30001)))"
check "open on the wrong side" "error: wrongDirection" "$(printf '%s\n' "$envelope" |
    "$proto" open --identity "$work/mac.id" --peer "$work/phone.keys" --role mac --now $now)"
up=$(printf '%s\n' "$approval" | "$proto" seal --identity "$work/phone.id" --peer "$work/mac.keys" --role phone --now -5)
check "approval round trip with a negative time" "$approval" "$(printf '%s\n' "$up" |
    "$proto" open --identity "$work/mac.id" --peer "$work/phone.keys" --role mac --now 0)"
check "non-Base64 envelope is a usage error" 2 "$(printf 'not base64!\n' |
    status "$proto" open --identity "$work/mac.id" --peer "$work/phone.keys" --role mac)"

# Pairing.
mac_id=E621E1F8-C36C-495A-93FC-0C247A3E6E5F
phone_id=0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0
invite_out=$("$proto" invite --mac-id "$mac_id" --mac-name "Studio" --keys "$work/mac.keys" --now $now)
check_match "invite form" "^\{\"invite\":\{\"expiresAt\":$((now + 120000)),\"macID\":\"$mac_id\",.*\},\"url\":\"norvanta:\\\\/\\\\/pair\?d=[A-Za-z0-9_-]+\"\}$" "$invite_out"
url=$(sed -e 's/.*"url":"\([^"]*\)".*/\1/' -e 's#\\/#/#g' <<<"$invite_out")
sed -e 's/^{"invite":\(.*\),"url":.*$/\1/' <<<"$invite_out" >"$work/invite.json"
check "read-url gives the invite" "$(cat "$work/invite.json")" "$("$proto" read-url "$url")"
check "read-url on a bad URL" "error: invalidURL" "$("$proto" read-url "norvanta://pair?D=x")"
check "read-url exit status" 1 "$(status "$proto" read-url "norvanta://pair?D=x")"
"$proto" pair-request --url "$url" --phone-id "$phone_id" --phone-name "Anna" --keys "$work/phone.keys" >"$work/request.json"
check_match "pair-request form" "^\{\"mac\":\"$b64\",\"macID\":\"$mac_id\",\"phoneID\":\"$phone_id\",\"phoneKeys\":\{.*\},\"phoneName\":\"Anna\",\"version\":1\}$" "$(cat "$work/request.json")"
check "pair-request on a bad URL" $'error: invalidURL\n 1' "$("$proto" pair-request --url x: --phone-id "$phone_id" --phone-name A --keys "$work/phone.keys"; echo " $?")"
check "verify in time" "ok" "$("$proto" verify --invite "$work/invite.json" --now $((now + 120000)) <"$work/request.json")"
check "verify after expiry" $'error: expired\n 1' "$("$proto" verify --invite "$work/invite.json" --now $((now + 120001)) <"$work/request.json"; echo " $?")"
check "verify a changed request" "error: invalidMAC" "$(sed 's/Anna/Anne/' "$work/request.json" | "$proto" verify --invite "$work/invite.json" --now $now)"
check "verify JSON that does not decode" $'error: malformed\n 1' "$(echo '{}' | "$proto" verify --invite "$work/invite.json" --now $now; echo " $?")"

# Framing.
check "empty message frames as one header-only frame" "AgAAAAE=" "$(printf '\n' | "$proto" frame --kind envelope --max-frame-length 6)"
check "frame length too small" "error: frameLengthTooSmall" "$(printf 'AA==\n' | "$proto" frame --kind pairRequest --max-frame-length 5)"
check "numbers wrap after 65535" $'Af//AAE=\nAQAAAAE=' "$(printf '\n\n' | "$proto" frame --kind pairRequest --max-frame-length 6 --first-number 65535)"
check "two frames of one byte each" $'AgAAAAJh\nAgAAAQJi' "$(printf 'YWI=\n' | "$proto" frame --kind envelope --max-frame-length 6)"
check "reassemble" $'more\nmessage envelope YWI=\nmessage envelope \nerror: malformedFrame\nerror: missingFrame' \
    "$(printf 'AgAAAAJh\nAgAAAQJi\nAgAAAAE=\n\nAgAAAQJi\n' | "$proto" reassemble)"
check "reassemble over the limit" "error: messageTooLarge" "$(printf 'AQAAAAFhYg==\n' | "$proto" reassemble --max-message-length 1)"

# QR code of the pairing URL, read back from the PNG by a decoder.
qr_out=$("$proto" qr --out "$work/code.png" "$url")
if [[ "$qr_out" =~ ^([0-9]+)\ modules,\ ([0-9]+)x([0-9]+)\ pixels$ ]]; then
    side=$(((BASH_REMATCH[1] + 6) * 8))
    check "qr size is (modules + 6) * 8 pixels" "$side $side" "${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
else
    check_match "qr output" "^[0-9]+ modules, [0-9]+x[0-9]+ pixels$" "$qr_out"
fi
check "qr writes a PNG" $'\x89PNG' "$(head -c 4 "$work/code.png")"
if command -v zbarimg >/dev/null; then
    check "qr PNG decodes to the text" "$url" "$(zbarimg --nodbus --quiet --raw "$work/code.png")"
else
    check "zbarimg is installed (scripts/bootstrap.sh)" yes no
fi
check "qr of a text too long" $'error: textTooLong\n 1' "$("$proto" qr --out "$work/long.png" "$(head -c 3000 /dev/zero | tr '\0' a)"; echo " $?")"
check "qr to an unwritable path is a usage error" 2 "$(status "$proto" qr --out "$work/no/such/dir/code.png" x)"
check_match "qr names the path it cannot write" "^norvanta-proto: cannot write $work/no/such/dir/code.png: " \
    "$("$proto" qr --out "$work/no/such/dir/code.png" x 2>&1 >/dev/null | head -1)"
check "qr without --out" 2 "$(status "$proto" qr x)"

# Usage errors.
check "unknown command" 2 "$(status "$proto" dance)"
check "missing option" 2 "$(status "$proto" invite --mac-id "$mac_id" --keys "$work/mac.keys")"
check "bad --now" 2 "$(status "$proto" invite --mac-id "$mac_id" --mac-name x --keys "$work/mac.keys" --now 1.5)"
check "bad role" 2 "$(echo | status "$proto" seal --identity "$work/mac.id" --peer "$work/phone.keys" --role tablet)"

echo "$passes passed, $failures failed"
((failures == 0))
