#!/usr/bin/env bash
# Builds the Debian packages norvanta and norvanta-phone with CPack's DEB generator, from the
# optimised build (build/default): the binaries packaged are the ones that build's tests ran.
# The dependencies on shared libraries are computed by dpkg-shlibdeps. Then lintian checks the
# packages; an error fails the build. Prints the packages' paths at the end.
#
#   scripts/build-deb.sh                     installs what is missing, configures, builds, packages
#   scripts/build-deb.sh --from-build DIR    packages the configured build in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/default
if [[ ${1:-} == --from-build ]]; then
    if [[ $# -ne 2 || ! -f $2/CPackConfig.cmake ]]; then
        echo "usage: scripts/build-deb.sh [--from-build BUILD_DIR]" >&2
        exit 2
    fi
    build_dir=$2
elif [[ $# -ne 0 ]]; then
    echo "usage: scripts/build-deb.sh [--from-build BUILD_DIR]" >&2
    exit 2
else
    scripts/bootstrap.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)"
fi
build_dir=$(cd "$build_dir" && pwd)
# CPack packages what the build holds; bring it up to date first (nothing to do when it is).
cmake --build "$build_dir" >/dev/null

# Packages of an earlier version or run must not be taken for this one's.
rm -f "$build_dir"/packages/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
mapfile -t debs < <(find "$build_dir/packages" -maxdepth 1 -name '*.deb' | sort)
if ((${#debs[@]} == 0)); then
    echo "build-deb: cpack made no package" >&2
    exit 1
fi

echo "== lintian"
lintian --fail-on error "${debs[@]}"

for deb in "${debs[@]}"; do
    echo "build-deb: $deb ($(stat -c %s "$deb") bytes)"
done
