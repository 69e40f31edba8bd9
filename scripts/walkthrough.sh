#!/usr/bin/env bash
# A walk through the Norvanta protocol with norvanta-proto: pairing a phone with a Mac, then one
# password request and its approval, each step printed.
set -euo pipefail
proto=${1:-build/default/tools/norvanta-proto}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '%s\n' "$*" | fold -w 110; }

step "1. The Mac makes an identity (two P-256 key pairs: signing and agreement)"
"$proto" keygen >"$work/mac.identity"
"$proto" public-keys "$work/mac.identity" >"$work/mac.keys"
echo "Mac public keys (X9.63, Base64):"; show "$(cat "$work/mac.keys")"

step "2. The phone makes its own identity"
"$proto" keygen >"$work/phone.identity"
"$proto" public-keys "$work/phone.identity" >"$work/phone.keys"
echo "Phone public keys:"; show "$(cat "$work/phone.keys")"

step "3. The Mac makes a pairing invite: its id, name, keys, a fresh 32-byte secret, 2 minutes"
mac_id=$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)
phone_id=$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)
"$proto" invite --mac-id "$mac_id" --mac-name "Demo Mac" --keys "$work/mac.keys" >"$work/invite.out"
url=$(sed -e 's/.*"url":"\([^"]*\)".*/\1/' -e 's#\\/#/#g' "$work/invite.out")
sed -e 's/^{"invite":\(.*\),"url":.*$/\1/' "$work/invite.out" >"$work/invite.json"
echo "The QR code shows this URL:"; show "$url"

step "4. The phone scans the code and reads the invite from the URL"
show "$("$proto" read-url "$url")"

step "5. The phone answers with a pair request, tagged with HMAC-SHA256 under the secret"
"$proto" pair-request --url "$url" --phone-id "$phone_id" --phone-name "Demo iPhone" \
    --keys "$work/phone.keys" >"$work/pair-request.json"
show "$(cat "$work/pair-request.json")"

step "6. The Mac verifies the pair request against its invite"
"$proto" verify --invite "$work/invite.json" <"$work/pair-request.json"
echo "A request with a changed phone name does not verify:"
sed -e 's/Demo iPhone/Evil iPhone/' "$work/pair-request.json" |
    "$proto" verify --invite "$work/invite.json" || true

step "7. A password prompt appears: the Mac seals a request for the phone"
now=$(date +%s%3N)
nonce=$(head -c 32 /dev/urandom | base64 -w0)
request_id=$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)
request=$(printf '{"request":{"_0":{"createdAt":%s,"expiresAt":%s,"id":"%s","kind":"admin","macName":"Demo Mac","nonce":"%s","summary":"Installer wants to make changes."}}}' \
    "$now" "$((now + 30000))" "$request_id" "$nonce")
echo "Message:"; show "$request"
envelope=$(printf '%s\n' "$request" | "$proto" seal --identity "$work/mac.identity" \
    --peer "$work/phone.keys" --role mac --now "$now")
echo "Envelope ($(printf '%s' "$envelope" | base64 -d | wc -c) bytes: header, AES-256-GCM box, ECDSA signature):"
show "$envelope"
echo "Cut into BLE frames of at most 185 bytes:"
printf '%s\n' "$envelope" | "$proto" frame --kind envelope --max-frame-length 185 >"$work/frames"
sed -e 's/^\(.\{60\}\).*/\1…/' "$work/frames"

step "8. The phone joins the frames and opens the envelope"
"$proto" reassemble <"$work/frames" | sed -e 's/^\(message envelope .\{40\}\).*/\1…/'
echo "Opened:"
show "$(printf '%s\n' "$envelope" | "$proto" open --identity "$work/phone.identity" \
    --peer "$work/mac.keys" --role phone --now "$((now + 1500))")"
echo "The same envelope a second time is a replay:"
printf '%s\n%s\n' "$envelope" "$envelope" | "$proto" open --identity "$work/phone.identity" \
    --peer "$work/mac.keys" --role phone --now "$((now + 1500))" | tail -n 1

step "9. The user approves with Face ID: the phone seals its approval with the key"
key=$(head -c 32 /dev/urandom | base64 -w0)
approval=$(printf '{"approval":{"key":"%s","requestID":"%s","requestNonce":"%s"}}' "$key" "$request_id" "$nonce")
approval_envelope=$(printf '%s\n' "$approval" | "$proto" seal --identity "$work/phone.identity" \
    --peer "$work/mac.keys" --role phone --now "$((now + 4000))")
show "$approval_envelope"

step "10. The Mac opens the approval (a phone may send approvals; the Mac may not)"
show "$(printf '%s\n' "$approval_envelope" | "$proto" open --identity "$work/mac.identity" \
    --peer "$work/phone.keys" --role mac --now "$((now + 4200))")"
echo "A Mac trying to seal an approval:"
printf '%s\n' "$approval" | "$proto" seal --identity "$work/mac.identity" \
    --peer "$work/phone.keys" --role mac --now "$now"
echo
echo "Done: paired, requested, approved."
