#!/usr/bin/env bash
# Fails when a library source includes a header of a layer above its own. Tests and test doubles
# (`*_test.cpp`, `testing/`) may reach further down the stack and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder (or header glob) → the include prefixes it may use besides its own folder.
declare -A allowed=(
    [base]=""
    [platform]="base/"
    [platform/sim]="base/ platform/ protocol/"
    [platform/linux]="base/ platform/"
    [platform/local]="base/ platform/"
    [protocol]="base/ platform/key_store.h"
    [core]="base/ protocol/ platform/"
    [state]="base/ protocol/ core/ platform/"
    [transport]="base/ protocol/ core/ platform/"
    [prompts]="base/ core/ platform/"
    [setup]="base/ protocol/ core/ state/ platform/"
    [app]="base/ protocol/ core/ state/ transport/ prompts/ setup/ platform/"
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
if ((status == 0)); then echo "layers: every include points down"; fi
exit $status
