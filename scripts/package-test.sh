#!/usr/bin/env bash
# Tests the Debian packages without installing them: builds them from a finished optimised
# build (scripts/build-deb.sh --from-build), holds lintian to no error and no warning, checks
# what they hold and declare, unpacks them with dpkg-deb -x into a temporary root and runs the
# programs from there (--help, and norvanta --simulate offscreen until SIGTERM ends it), and
# validates the desktop entry, the AppStream metainfo and the manual pages. Nothing outside the
# build folder and the temporary folder is written; norvanta runs with a home of its own there.
#
#   scripts/package-test.sh [BUILD_DIR]     (default build/default; ctest runs it as norvanta_package)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${1:-build/default}" && pwd)

fail() {
    echo "package-test: FAIL: $*" >&2
    exit 1
}

# The bootstrap installs every one of these; a machine without them was not bootstrapped.
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli man lexgrog \
    dpkg-parsechangelog dpkg-architecture file; do
    command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/bootstrap.sh"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-package.XXXXXX")
app_pid=
cleanup() {
    if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then
        kill -KILL "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# lintian and man keep caches under the home; give them one of their own.
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"

echo "== build the packages"
scripts/build-deb.sh --from-build "$build_dir" | tee "$work/build-deb.log"

version=$(sed -n 's/^project(Norvanta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "cannot read the project's version from CMakeLists.txt"
arch=$(dpkg --print-architecture)
app_deb=$build_dir/packages/norvanta_${version}_${arch}.deb
phone_deb=$build_dir/packages/norvanta-phone_${version}_${arch}.deb
for deb in "$app_deb" "$phone_deb"; do
    [[ -f $deb ]] || fail "no $(basename "$deb")"
done

echo "== lintian: no error, no warning"
lintian --fail-on error,warning --info --display-info "$app_deb" "$phone_deb" ||
    fail "lintian reports an error or a warning"

echo "== versions agree"
changelog_version=$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)
metainfo_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' \
    packaging/metainfo/com.corvellian.norvanta.metainfo.xml | head -n1)
for deb in "$app_deb" "$phone_deb"; do
    deb_version=$(dpkg-deb -f "$deb" Version)
    [[ $deb_version == "$version" ]] || fail "$(basename "$deb") has version $deb_version, not $version"
done
[[ $changelog_version == "$version" ]] ||
    fail "packaging/deb/changelog is at $changelog_version, the project at $version"
[[ $metainfo_version == "$version" ]] ||
    fail "the metainfo's newest release is $metainfo_version, the project is at $version"
for page in packaging/man/*.1; do
    grep -q "^\.TH .* \"Norvanta $version\" " "$page" || fail "$page does not say Norvanta $version"
done

echo "== dependencies computed from the binaries"
app_depends=$(dpkg-deb -f "$app_deb" Depends)
phone_depends=$(dpkg-deb -f "$phone_deb" Depends)
for need in libc6 libqt6widgets6 libpam0g libssl3 libpam-runtime; do
    [[ ", $app_depends," == *", $need"[\ ,]* ]] || fail "norvanta does not depend on $need: $app_depends"
done
for need in libc6 libqt6gui6 libzbar0; do
    [[ ", $phone_depends," == *", $need"[\ ,]* ]] || fail "norvanta-phone does not depend on $need: $phone_depends"
done

echo "== what the packages hold"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# A user gets programs, the PAM service and module, and the desktop's and manual's files; no
# test, test double, header, static library, benchmark or fuzz target.
allowed="^(etc/pam\.d/norvanta|usr/bin/norvanta(-[a-z0-9-]+)?|usr/lib/$multiarch/security/pam_norvanta\.so"
allowed+="|usr/share/applications/norvanta\.desktop|usr/share/icons/hicolor/scalable/apps/norvanta\.svg"
allowed+="|usr/share/metainfo/com\.corvellian\.norvanta\.metainfo\.xml|usr/share/man/man1/[a-z-]+\.1\.gz"
allowed+="|usr/share/doc/norvanta(-phone)?/(copyright|changelog\.gz))$"
forbidden='test|mock|fake|bench|fuzz|\.h$|\.a$|include/'
check_contents() {
    local deb=$1
    shift
    local listed
    listed=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$')
    while read -r file; do
        [[ $file =~ $allowed ]] || fail "$(basename "$deb") holds $file, which a user does not need"
        ! [[ $file =~ $forbidden ]] || fail "$(basename "$deb") holds $file"
    done <<<"$listed"
    for file in "$@"; do
        grep -qx "$file" <<<"$listed" || fail "$(basename "$deb") lacks $file"
    done
}
check_contents "$app_deb" usr/bin/norvanta etc/pam.d/norvanta usr/share/applications/norvanta.desktop \
    usr/share/icons/hicolor/scalable/apps/norvanta.svg \
    usr/share/metainfo/com.corvellian.norvanta.metainfo.xml usr/share/man/man1/norvanta.1.gz \
    usr/share/doc/norvanta/copyright usr/share/doc/norvanta/changelog.gz
check_contents "$phone_deb" usr/bin/norvanta-phone usr/bin/norvanta-proto \
    usr/share/man/man1/norvanta-phone.1.gz usr/share/man/man1/norvanta-proto.1.gz \
    usr/share/doc/norvanta-phone/copyright usr/share/doc/norvanta-phone/changelog.gz
# The files that only some builds make (the PAM module), as the configuration lists them.
optional_files=$build_dir/packaging/optional-files.txt
[[ -f $optional_files ]] || fail "$optional_files is missing; configure the build again"
mapfile -t optional <"$optional_files"
if ((${#optional[@]} > 0)); then check_contents "$app_deb" "${optional[@]}"; fi
[[ $(dpkg-deb --ctrl-tarfile "$app_deb" | tar -xO ./conffiles) == /etc/pam.d/norvanta ]] ||
    fail "/etc/pam.d/norvanta is not the package's conffile"

echo "== unpack into a temporary root"
root=$work/root
for deb in "$app_deb" "$phone_deb"; do dpkg-deb -x "$deb" "$root"; done
for program in "$root"/usr/bin/*; do
    [[ $(file -b "$program") == *", stripped"* ]] || fail "$program is not stripped"
    [[ -f $root/usr/share/man/man1/$(basename "$program").1.gz ]] ||
        fail "$(basename "$program") has no manual page"
done

echo "== the unpacked programs"
for program in norvanta norvanta-phone norvanta-proto; do
    "$root/usr/bin/$program" --help >"$work/help.txt" || fail "$program --help exits $?"
    head -n1 "$work/help.txt" | grep -q "^usage: $program " || fail "$program --help printed no usage"
done

# The simulated computer: two of its phones pair at start-up, so two passwords are set up and
# confirmed before SIGTERM ends the event loop; everything is destroyed in order and it exits 0.
sim_home=$work/sim-home
mkdir -p "$sim_home"/{home,config,data,state,cache,runtime,tmp}
chmod 0700 "$sim_home/runtime"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$sim_home/home" \
    XDG_CONFIG_HOME="$sim_home/config" XDG_DATA_HOME="$sim_home/data" \
    XDG_STATE_HOME="$sim_home/state" XDG_CACHE_HOME="$sim_home/cache" \
    XDG_RUNTIME_DIR="$sim_home/runtime" TMPDIR="$sim_home/tmp" QT_QPA_PLATFORM=offscreen \
    "$root/usr/bin/norvanta" --simulate --log-to-stderr >"$work/simulate.out" 2>"$work/simulate.err" &
app_pid=$!
confirmed=0
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    confirmed=$(grep -c 'Wachtwoord ingesteld en bevestigd' "$work/simulate.err" || true)
    ((confirmed >= 2)) && break
    sleep 0.1
done
if ! kill -0 "$app_pid" 2>/dev/null; then
    cat "$work/simulate.err" >&2
    wait "$app_pid" && status=0 || status=$?
    app_pid=
    fail "norvanta --simulate ended by itself (status $status)"
fi
# A moment more at rest, then the signal a session sends at logout.
sleep 1
# The simulated computer keeps its state in a temporary folder of its own.
compgen -G "$sim_home/tmp/norvanta-world-*/Norvanta/state.json" >/dev/null ||
    fail "norvanta --simulate keeps no state in its temporary folder"
kill -TERM "$app_pid"
status=
for _ in $(seq 1 100); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        wait "$app_pid" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
if [[ -z $status ]]; then
    cat "$work/simulate.err" >&2
    fail "norvanta --simulate did not end within 10 s of SIGTERM"
fi
app_pid=
((confirmed >= 2)) || { cat "$work/simulate.err" >&2; fail "the simulated phones did not pair ($confirmed of 2)"; }
[[ $status == 0 ]] || { cat "$work/simulate.err" >&2; fail "norvanta --simulate exited $status after SIGTERM"; }
# It wrote nothing of the desktop's, and took its temporary folder away again.
written=$(find "$sim_home" -mindepth 2 | head -n5)
[[ -z $written ]] || fail "norvanta --simulate left files behind: $written"

echo "== desktop entry"
entry=$root/usr/share/applications/norvanta.desktop
desktop-file-validate "$entry" >"$work/desktop.txt" 2>&1 || { cat "$work/desktop.txt"; fail "desktop-file-validate"; }
cat "$work/desktop.txt"
! grep -Eq ': (error|warning):' "$work/desktop.txt" || fail "desktop-file-validate warns"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -x $root/usr/bin/$exec_program ]] || fail "the entry starts $exec_program, which the package lacks"
[[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "the entry's icon $icon is not shipped"

echo "== AppStream metainfo (with the entry and icon it names)"
appstreamcli validate-tree --no-net --strict "$root" || fail "appstreamcli validate-tree"

echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null 2>"$work/man.err" ||
        fail "man cannot format $(basename "$page")"
    [[ ! -s $work/man.err ]] || { cat "$work/man.err" >&2; fail "man warns about $(basename "$page")"; }
    lexgrog "$page" >/dev/null || fail "lexgrog finds no NAME line in $(basename "$page")"
done

echo "== sizes"
for deb in "$app_deb" "$phone_deb"; do
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
done
echo "package-test: passed"
