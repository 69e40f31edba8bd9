#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test in
# both, then each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
# The password-check tests use our PAM service.
scripts/install-pam.sh

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "== layers"
scripts/check-layers.sh

jobs=$(nproc)
for preset in default asan; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset tests"
    ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz targets (short runs)"
scripts/fuzz.sh "${NORVANTA_FUZZ_SECONDS:-5}"
