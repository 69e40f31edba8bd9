#!/usr/bin/env bash
# Writes the seed inputs of the secure-channel and reassembler fuzz targets: one message of each
# of the ten kinds, with fields of their real sizes (32-byte keys and nonces, a long summary).
# Every message is sealed with norvanta-proto first, so a seed that is not a valid message
# stops the script. The seeds are committed; run this again only when a format changes.
#
#   fuzz/make_seeds.sh build/default/tools/norvanta-proto
#
# fuzz_secure_channel_open/plain-KIND     0x01 ‖ JSON: the target seals it correctly and opens it
# fuzz_secure_channel_open/envelope-KIND  0x00 ‖ a real envelope of that message, sealed between
#                                         two throw-away identities: the target's own keys differ,
#                                         so it ends at the signature check like any forgery, but
#                                         it gives the fuzzer real layouts and lengths
# fuzz_reassembler/KIND                   limit 255 ‖ the JSON cut into 40-byte frames, each
#                                         preceded by its length (the longer request overruns
#                                         the limit on purpose)
# fuzz_phone_link/NAME                    steps of the phone-link target (see fuzz_phone_link.cpp)
#                                         writing real envelopes of its paired device, sealed with
#                                         the fixed keys the target uses, and one pair request
set -euo pipefail
proto=$(realpath "$1")
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now=1765000000000

key1='AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8='
key2='ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8='
id1='6BA7B810-9DAD-11D1-80B4-00C04FD430C8'
id2='E621E1F8-C36C-495A-93FC-0C247A3E6E5F'
summary='Installer m\u00f6chte \u00c4nderungen vornehmen. Gib dein Passwort ein, um dies zu erlauben.'
# kind, sending role, JSON
messages=(
    "hello mac {\"hello\":{\"deviceID\":\"$id2\",\"traits\":{\"biometry\":\"touchID\",\"kind\":\"iPad\"}}}"
    "request mac {\"request\":{\"_0\":{\"createdAt\":$now,\"expiresAt\":$((now + 30000)),\"id\":\"$id1\",\"kind\":\"keychain\",\"macName\":\"Annas MacBook Pro\",\"nonce\":\"$key1\",\"summary\":\"$summary\"}}}"
    "approval phone {\"approval\":{\"key\":\"$key2\",\"requestID\":\"$id1\",\"requestNonce\":\"$key1\"}}"
    "revoke mac {\"revoke\":{\"answered\":{\"deviceName\":\"Annas iPhone\",\"outcome\":\"approved\"},\"reason\":\"expired\",\"requestID\":\"$id1\"}}"
    "result mac {\"result\":{\"outcome\":\"rejected\",\"requestID\":\"$id1\"}}"
    "keyProvision mac {\"keyProvision\":{\"key\":\"$key2\"}}"
    "keyConfirmed phone {\"keyConfirmed\":{\"keyHash\":\"$key1\"}}"
    "unpair phone {\"unpair\":{}}"
    "keyInvalidated phone {\"keyInvalidated\":{}}"
    "decline phone {\"decline\":{\"requestID\":\"$id1\"}}"
)

"$proto" keygen >"$work/mac.id"
"$proto" keygen >"$work/phone.id"
"$proto" public-keys "$work/mac.id" >"$work/mac.keys"
"$proto" public-keys "$work/phone.id" >"$work/phone.keys"

channelSeeds=seeds/fuzz_secure_channel_open
reassemblerSeeds=seeds/fuzz_reassembler
mkdir -p "$channelSeeds" "$reassemblerSeeds"
rm -f "$channelSeeds"/* "$reassemblerSeeds"/*
for entry in "${messages[@]}"; do
    read -r kind role json <<<"$entry"
    other=$([[ $role == mac ]] && echo phone || echo mac)
    sealed=$(printf '%s\n' "$json" | "$proto" seal --identity "$work/$role.id" \
        --peer "$work/$other.keys" --role "$role" --now "$now")
    if [[ ! $sealed =~ ^[A-Za-z0-9+/]+=*$ ]]; then
        echo "make_seeds: $kind does not seal: $sealed" >&2
        exit 1
    fi
    { printf '\x01'; printf '%s' "$json"; } >"$channelSeeds/plain-$kind"
    { printf '\x00'; printf '%s' "$sealed" | base64 -d; } >"$channelSeeds/envelope-$kind"

    {
        printf '\xff'
        printf '%s' "$json" | base64 -w0 | { cat; echo; } |
            "$proto" frame --kind envelope --max-frame-length 40 |
            while read -r frame; do
                length=$(printf '%s' "$frame" | base64 -d | wc -c)
                printf "\\x$(printf '%02x' "$length")"
                printf '%s' "$frame" | base64 -d
            done
    } >"$reassemblerSeeds/$kind"
done
# The phone-link target's fixed keys: the Mac's and its paired phone's, scalars 00..1f, 20..3f
# (Mac) and 40..5f, 60..7f (phone), and the phone's id.
printf '{"agreement":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=","signing":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}\n' >"$work/linkmac.id"
printf '{"agreement":"YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=","signing":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="}\n' >"$work/linkphone.id"
"$proto" public-keys "$work/linkmac.id" >"$work/linkmac.keys"
linkPhone=E621E1F8-C36C-495A-93FC-0C247A3E6E5F
linkMessages=(
    "hello {\"hello\":{\"deviceID\":\"$linkPhone\",\"traits\":{\"biometry\":\"faceID\",\"kind\":\"iPhone\"}}}"
    "approval {\"approval\":{\"key\":\"$key2\",\"requestID\":\"$id1\",\"requestNonce\":\"$key1\"}}"
    "decline {\"decline\":{\"requestID\":\"$id1\"}}"
    "keyConfirmed {\"keyConfirmed\":{\"keyHash\":\"$key1\"}}"
    "keyInvalidated {\"keyInvalidated\":{}}"
    "unpair {\"unpair\":{}}"
)
for entry in "${linkMessages[@]}"; do
    read -r kind json <<<"$entry"
    printf '%s\n' "$json" | "$proto" seal --identity "$work/linkphone.id" \
        --peer "$work/linkmac.keys" --role phone --now "$now" >"$work/link-$kind.b64"
    [[ $(cat "$work/link-$kind.b64") =~ ^[A-Za-z0-9+/]+=*$ ]] || {
        echo "make_seeds: $kind does not seal for the link" >&2
        exit 1
    }
done
"$proto" public-keys "$work/linkphone.id" >"$work/linkphone.keys"
"$proto" invite --mac-id "$id1" --mac-name "Annas MacBook Pro" --keys "$work/linkmac.keys" \
    --now "$now" >"$work/invite.json"
url=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["url"])' "$work/invite.json")
"$proto" pair-request --url "$url" --phone-id "$linkPhone" --phone-name "Annas iPhone" \
    --keys "$work/linkphone.keys" >"$work/pairrequest.json"
python3 - "$proto" "$work" seeds/fuzz_phone_link <<'PY'
import base64, os, subprocess, sys
proto, work, out = sys.argv[1:]
os.makedirs(out, exist_ok=True)
for f in os.listdir(out):
    os.remove(os.path.join(out, f))

def frames(data, kind, length, first=0):
    run = subprocess.run([proto, "frame", "--kind", kind, "--max-frame-length", str(length),
                          "--first-number", str(first)],
                         input=base64.b64encode(data) + b"\n", capture_output=True, check=True)
    return [base64.b64decode(line) for line in run.stdout.split()]

def envelope(kind):
    return base64.b64decode(open(f"{work}/link-{kind}.b64").read().strip())

# Steps (see fuzz_phone_link.cpp): 0 write batch, 1 subscribe, 2 unsubscribe, 3 disconnect,
# 4 advance, 5 power, 6 send, 7 wait, 8 queue capacity, 9 forget/register, 10 pairing window.
def subscribe(c): return bytes([1, c])
def advance(n): return bytes([4, n])
def request(central, value, offsetMode=0):
    return bytes([central | offsetMode << 6, len(value) >> 8, len(value) & 255]) + value
def writes(central, frame_list):
    # One batch per frame, one request each.
    return b"".join(bytes([0, 0]) + request(central, f) for f in frame_list)
def longWrite(central, frame, chunk):
    pieces = [frame[i:i + chunk] for i in range(0, len(frame), chunk)]
    assert len(pieces) <= 6
    return bytes([0, len(pieces) - 1]) + b"".join(
        request(central, p, 1 if i else 0) for i, p in enumerate(pieces))

hello = frames(envelope("hello"), "envelope", 182)
seeds = {
    "hello-send-wait": subscribe(2) + writes(2, hello) + bytes([6, 0, 7, 50]) + advance(40),
    "approval-long-writes": subscribe(0) + writes(0, hello) + b"".join(
        longWrite(0, f, 20) for f in frames(envelope("approval"), "envelope", 120, 1)),
    "tombstone-hello": subscribe(1) + bytes([9, 3]) + writes(1, hello) + advance(50) +
        bytes([9, 0]) + writes(1, frames(envelope("unpair"), "envelope", 100, 1)),
    "tombstone-unpair": subscribe(3) + bytes([9, 3]) + writes(3, frames(envelope("unpair"), "envelope", 512)),
    "slow-queue-power-cycle": bytes([8, 0]) + subscribe(2) + writes(2, hello) + bytes([6, 0, 7, 200]) +
        advance(10) + bytes([8, 3, 11, 0]) + advance(10) + bytes([5, 0, 5, 1]) + subscribe(2) +
        writes(2, frames(envelope("decline"), "envelope", 182, 1)),
    "two-centrals": subscribe(2) + subscribe(3) + writes(3, hello) +
        writes(2, frames(envelope("keyConfirmed"), "envelope", 60)) +
        writes(3, frames(envelope("keyInvalidated"), "envelope", 182, 1)) + bytes([2, 3, 6, 1]),
}
pair = open(f"{work}/pairrequest.json", "rb").read().strip()
seeds["pair-request"] = bytes([10, 1]) + writes(1, frames(pair, "pairRequest", 100)) + bytes([10, 0])
for name, data in seeds.items():
    open(os.path.join(out, name), "wb").write(data)
PY
echo "make_seeds: wrote $(ls "$channelSeeds" | wc -l) channel, $(ls "$reassemblerSeeds" | wc -l) reassembler and $(ls seeds/fuzz_phone_link | wc -l) phone-link seeds"
