#!/usr/bin/env bash
# Installs the Debian packages that building and testing Norvanta need.
# Installs only what is missing, so running it again is cheap and safe.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config git
    libssl-dev nlohmann-json3-dev libqrencode-dev libutf8proc-dev
    qt6-base-dev libpam0g-dev libatspi2.0-dev libsystemd-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev libpam-wrapper
    clang libclang-rt-14-dev clang-format
    passwd libpam-runtime libpam-modules
    libtss2-dev swtpm swtpm-tools
    libpng-dev libzbar-dev zbar-tools
    xvfb at-spi2-core zenity dbus-x11 python3-gi gir1.2-gtk-3.0
    dbus-daemon python3-dbusmock
    dbus-bin procps gir1.2-atspi-2.0
    python3-dbus
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "bootstrap: all ${#packages[@]} packages are installed"
    exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
