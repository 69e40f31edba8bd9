#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main program: for now, the walk-through of the
# protocol with the conformance tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target norvanta-proto
scripts/walkthrough.sh build/default/tools/norvanta-proto
