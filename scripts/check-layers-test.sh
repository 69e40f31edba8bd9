#!/usr/bin/env bash
# Plants one violation of each kind the layer check knows in a copy of the sources and expects
# the check to name it: an include pointing up, a test double in shipped code, OpenSSL outside
# crypto/, a folder of no room, and a shipped executable linking a test library.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy_tree() {
    rm -rf "$work/tree" && mkdir -p "$work/tree"
    git ls-files -z '*.h' '*.cpp' | xargs -0 cp --parents -t "$work/tree"
}
expect() {  # expect NAME PATTERN [check arguments]
    local name=$1 pattern=$2
    shift 2
    if scripts/check-layers.sh --root "$work/tree" "$@" >"$work/out" 2>&1; then
        echo "layers test: $name: the check passed" >&2
        exit 1
    fi
    if ! grep -qE "$pattern" "$work/out"; then
        echo "layers test: $name: the check did not name it; it said:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    echo "layers test: $name: caught"
}

copy_tree
echo '#include "app/app_model.h"' >>"$work/tree/core/log.cpp"
expect "core including app" 'core/log.cpp:[0-9]+ includes "app/app_model.h" from app/'

copy_tree
echo '#include "linux/serial_queue.h"' >>"$work/tree/transport/phone_link.h"
expect "logic including a backend" 'transport/phone_link.h:[0-9]+ includes "linux/serial_queue.h"'

copy_tree
echo '#include "core/testing/fake_vault.h"' >>"$work/tree/app/views/menu_view.cpp"
expect "test double in shipped code" 'app/views/menu_view.cpp:[0-9]+ includes the test double'

copy_tree
echo '#include <openssl/evp.h>' >>"$work/tree/state/vault_test.cpp"
expect "OpenSSL in a test outside crypto/" 'state/vault_test.cpp:[0-9]+ includes OpenSSL'

copy_tree
mkdir -p "$work/tree/gadgets" && echo 'int gadget();' >"$work/tree/gadgets/gadget.h"
expect "a folder of no room" 'gadgets/gadget.h is in no room'

copy_tree
cat >"$work/graph.dot" <<'DOT'
digraph "Norvanta" {
    "node0" [ label = "norvanta", shape = egg ];
    "node1" [ label = "norvanta_app", shape = octagon ];
    "node0" -> "node1"  // norvanta -> norvanta_app
    "node2" [ label = "norvanta_transport_testing", shape = octagon ];
    "node1" -> "node2"  // norvanta_app -> norvanta_transport_testing
    "node3" [ label = "norvanta_app_tests", shape = egg ];
    "node3" -> "node2"  // norvanta_app_tests -> norvanta_transport_testing
}
DOT
expect "shipped executable linking a test library" \
    'norvanta links the test library norvanta_transport_testing \(norvanta -> norvanta_app' \
    --graph "$work/graph.dot"
if grep -q norvanta_app_tests "$work/out"; then
    echo "layers test: a test binary linking a test library was reported" >&2
    exit 1
fi
