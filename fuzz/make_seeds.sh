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
echo "make_seeds: wrote $(ls "$channelSeeds" | wc -l) channel and $(ls "$reassemblerSeeds" | wc -l) reassembler seeds"
