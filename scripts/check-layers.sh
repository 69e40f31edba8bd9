#!/usr/bin/env bash
# Fails when a library source includes a header of a layer above its own. Tests and test doubles
# (`*_test.cpp`, `testing/`) may reach further down the stack and are not checked for that.
# Also fails when any source outside crypto/, tests and test doubles included, includes an
# OpenSSL header: crypto/ is the one module that speaks to OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder (or header glob) → the include prefixes it may use besides its own folder.
declare -A allowed=(
    [base]=""
    [crypto]="base/"
    [platform]="base/"
    [platform/sim]="base/ crypto/ platform/"
    [platform/linux]="base/ crypto/ platform/"
    [platform/local]="base/ platform/"
    [protocol]="base/ crypto/ platform/key_store.h"
    [core]="base/ crypto/ protocol/ platform/"
    [state]="base/ crypto/ protocol/ core/ platform/"
    [transport]="base/ crypto/ protocol/ core/ platform/"
    [prompts]="base/ core/ platform/"
    [setup]="base/ crypto/ protocol/ core/ state/ platform/"
    [app]="base/ crypto/ protocol/ core/ state/ transport/ prompts/ setup/ platform/"
)

status=0
for folder in "${!allowed[@]}"; do
    [[ -d $folder ]] || continue
    while IFS= read -r file; do
        while IFS= read -r include; do
            ok=0
            for prefix in "$folder/" ${allowed[$folder]}; do
                if [[ $include == "$prefix"* ]]; then ok=1; break; fi
            done
            # A folder's own subfolders (platform/sim under platform) are checked on their own.
            if ((ok == 0)); then
                echo "layers: $file includes \"$include\", above its layer"
                status=1
            fi
        done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    done < <(find "$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) \
                 ! -name '*_test.cpp')
done

# Every C++ source of the repository (build trees and hidden folders left out), at any depth.
while IFS= read -r file; do
    while IFS= read -r line; do
        echo "layers: $file includes OpenSSL (${line#*:}); only crypto/ may"
        status=1
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]openssl/' "$file" || true)
done < <(find . \( -path ./build -o -path ./crypto -o -name '.*' ! -name . \) -prune -o \
             -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||')

if ((status == 0)); then echo "layers: every include points down, and only crypto/ includes OpenSSL"; fi
exit $status
