#!/usr/bin/env bash
# Norvanta end to end on a desktop of its own: Xvfb, a D-Bus session bus and the accessibility
# bus, the norvanta application on this Linux desktop's facilities with the local radio, and
# norvanta-phone as the phone. The account password is checked by the real PAM library, pointed
# by pam_wrapper at a private "norvanta" service that uses pam_matrix with a demo password file:
# no account is made and nothing outside the demo's folder changes.
#
# As root, the whole road runs as the user "nobody" beside a polkitd of its own (polkit never
# asks about root): linux/testing/polkit_harness.py gives it a private system bus, polkit's
# actions, rules and PAM service in a mount namespace of its own, and a session, so that norvanta
# is the session's authentication agent and an administrator action asked of polkit is approved
# on the phone. Where that cannot run, the demo runs as it is, without that step.
#
#   scripts/run-demo.sh                    install what is missing, build, run the demo
#   scripts/run-demo.sh --test BUILD_DIR   run the same road with the programs of BUILD_DIR,
#                                          without installing, building or screenshots; any
#                                          step that fails ends the run with status 1
#
# Environment: NORVANTA_DEMO_ROUNDS (default 3) password requests are timed for the figures;
# NORVANTA_DEMO_KEEP=1 keeps the folder of a --test run (the demo always keeps its
# folder, with the screenshots and the logs, under build/).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

test_mode=0
build_dir=$repo/build/default
if [[ ${1:-} == --test ]]; then
    [[ $# -eq 2 ]] || { echo "usage: $0 [--test BUILD_DIR]" >&2; exit 2; }
    test_mode=1
    build_dir=$(cd "$2" && pwd)
elif [[ $# -ne 0 ]]; then
    echo "usage: $0 [--test BUILD_DIR]" >&2
    exit 2
fi
rounds=${NORVANTA_DEMO_ROUNDS:-3}

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# A step of the road itself, numbered as it comes.
road_steps=0
road_step() {
    road_steps=$((road_steps + 1))
    step "$road_steps. $*"
}
note() { printf '   %s\n' "$*"; }
die() {
    printf '\n\033[1;31mFAILED: %s\033[0m\n' "$*" >&2
    exit 1
}

if ((!test_mode)) && [[ -z ${NORVANTA_DEMO_INSIDE:-} ]]; then
    step "Installing what is missing and building norvanta and norvanta-phone"
    scripts/bootstrap.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target norvanta norvanta-phone
fi
norvanta=$build_dir/app/norvanta
phone=$build_dir/tools/norvanta-phone
for program in "$norvanta" "$phone"; do
    [[ -x $program ]] || die "$program is not built"
done
pam_wrapper_library=/usr/lib/x86_64-linux-gnu/libpam_wrapper.so
pam_matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
for file in /usr/bin/Xvfb /usr/bin/dbus-daemon /usr/libexec/at-spi-bus-launcher /usr/bin/zenity \
    "$pam_wrapper_library" "$pam_matrix"; do
    [[ -e $file ]] || die "$file is missing (scripts/bootstrap.sh installs it)"
done
ui() { /usr/bin/python3 "$repo/scripts/demo/ui.py" "$@"; }

# --- The demo's own folder and everything it starts --------------------------------------------

new_demo_folder() {
    if ((test_mode)); then
        mktemp -d /tmp/norvanta-demo-XXXXXX
    else
        mkdir -p build
        mktemp -d "$repo/build/demo-$(date +%Y%m%d-%H%M%S)-XXXX"
    fi
}
harness=$repo/linux/testing/polkit_harness.py
polkit=0
if [[ -n ${NORVANTA_DEMO_INSIDE:-} ]]; then
    demo=$NORVANTA_DEMO_FOLDER
    [[ -n ${NORVANTA_POLKIT_HARNESS:-} ]] && polkit=1
elif [[ $(id -u) -eq 0 ]] && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    test -x "$norvanta" -a -x "$phone" -a -r "$harness" 2>/dev/null; then
    demo=$(new_demo_folder)
    chown nobody:nogroup "$demo"
    chmod 700 "$demo"
    status=0
    NORVANTA_DEMO_INSIDE=1 NORVANTA_DEMO_FOLDER=$demo \
        /usr/bin/python3 "$harness" --user nobody -- "$repo/scripts/run-demo.sh" "$@" || status=$?
    if ((status != 77)); then
        ((test_mode)) && [[ -z ${NORVANTA_DEMO_KEEP:-} ]] && rm -rf "$demo"
        exit "$status"
    fi
    rm -rf "$demo"
    note "(no polkit of the demo's own here: the road runs without the administrator step)"
    demo=$(new_demo_folder)
else
    ((test_mode)) || note "(not root, or the build is out of reach of \"nobody\": the road runs" \
        "without the administrator step)"
    demo=$(new_demo_folder)
fi
chmod 700 "$demo"
shots=$demo/screenshots
mkdir -p "$demo"/{config,data,home,pam,logs} "$shots"
# Socket paths are limited to 108 bytes: the runtime folder goes to /tmp when the demo's own
# folder is deep.
if ((${#demo} > 60)); then
    ln -s "$(mktemp -d /tmp/norvanta-run-XXXXXX)" "$demo/run"
else
    mkdir "$demo/run"
fi
chmod 700 "$demo/run"

started=()
finished=0

# Every process started here, and whatever those started in turn (the accessibility bus daemon
# and its registry come from the launcher), ended by process id.
descendants() {
    local parent=$1 child
    for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}
cleanup() {
    local status=$? all=() pid
    trap - EXIT INT TERM
    for pid in "${started[@]}"; do
        all+=("$pid" $(descendants "$pid"))
    done
    # The application first, so it can close its windows and its socket in order.
    for pid in "${all[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        local alive=0
        for pid in "${all[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        ((alive)) || break
        sleep 0.1
    done
    for pid in "${all[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # The demo password goes with the run; the rest is kept for a look afterwards.
    rm -f "$demo/pam/passdb"
    if [[ -L $demo/run ]]; then
        rm -rf "$(readlink -f "$demo/run")"
        rm -f "$demo/run"
    fi
    if ((test_mode)) && [[ -z ${NORVANTA_DEMO_KEEP:-} ]]; then
        # A test leaves nothing behind: its logs go to the output instead.
        if ((status != 0 || !finished)); then
            local log
            for log in "$demo"/logs/*.log; do
                [[ -s $log ]] && { echo "--- ${log##*/}"; tail -n 30 "$log"; } >&2
            done
        fi
        rm -rf "$demo"
    elif ((status != 0 || !finished)); then
        echo "The demo stopped early; its folder with the logs is $demo" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each line of a program's output, with the time it arrived here.
stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# Starts a program in the background with its output in logs/NAME.log; its pid in $last_pid.
start() {
    local name=$1
    shift
    "$@" >"$demo/logs/$name.log" 2>&1 &
    last_pid=$!
    started+=("$last_pid")
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

step "Starting a desktop of its own in $demo"
export XDG_RUNTIME_DIR=$(readlink -f "$demo/run") XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data
export XDG_STATE_HOME=$demo/data HOME=$demo/home
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS SESSION_MANAGER
start xvfb /usr/bin/Xvfb -displayfd 9 -nolisten tcp -screen 0 1280x900x24 9>"$demo/run/display"
wait_for 30 test -s "$demo/run/display" || die "Xvfb did not start"
export DISPLAY=:$(head -n1 "$demo/run/display")
note "Xvfb on display $DISPLAY"

cat >"$demo/run/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$XDG_RUNTIME_DIR</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
start session-bus /usr/bin/dbus-daemon --config-file="$demo/run/session.conf" --nofork \
    --nopidfile --print-address=9 9>"$demo/run/bus-address"
wait_for 30 test -s "$demo/run/bus-address" || die "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$demo/run/bus-address")
note "session bus at $DBUS_SESSION_BUS_ADDRESS"

export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge GSETTINGS_BACKEND=memory
export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
start at-spi-bus /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1
a11y_address() {
    dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' \t\n'
}
a11y_bus_answers() { [[ -n $(a11y_address) ]]; }
wait_for 60 a11y_bus_answers || die "the accessibility bus did not start"
registry_answers() {
    dbus-send --bus="$(a11y_address)" --print-reply --dest=org.a11y.atspi.Registry \
        /org/a11y/atspi/accessible/root org.a11y.atspi.Accessible.GetChildren >/dev/null 2>&1
}
wait_for 60 registry_answers || die "the accessibility registry did not start"
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
    variant:boolean:true >/dev/null
note "accessibility bus at $(a11y_address)"

step "Preparing the demo account's password check and the settings"
user=$(id -un)
if ((polkit)); then
    # The harness's own random password, which polkit's PAM service checks too.
    demo_password=$(cat "$NORVANTA_POLKIT_PASSWORD_FILE")
else
    # A fresh demo password each run; pam_matrix reads user:password:service lines.
    demo_password="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
fi
printf '%s:%s:norvanta\n' "$user" "$demo_password" >"$demo/pam/passdb"
chmod 600 "$demo/pam/passdb"
# The packaged service with pam_matrix in place of the system's stacks (Linux-PAM would still
# read the system's files for "@include").
sed -e "s|^@include common-auth\$|auth required $pam_matrix|" \
    -e "s|^@include common-account\$|account required $pam_matrix|" \
    packaging/pam/norvanta >"$demo/pam/norvanta"
! grep -q '^@include' "$demo/pam/norvanta" || die "packaging/pam/norvanta has other includes now"
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >"$demo/pam/other"
note "PAM service \"norvanta\" in $demo/pam: pam_matrix, account $user with a fresh demo password"
# Zenity is trusted to be filled for this demo only, by full path.
mkdir -p "$XDG_CONFIG_HOME/Norvanta"
printf '[General]\nextraTrustedPrograms=/usr/bin/zenity\ndidShowGettingStarted=true\n' \
    >"$XDG_CONFIG_HOME/Norvanta/Norvanta.conf"
note "settings: $XDG_CONFIG_HOME/Norvanta/Norvanta.conf trusts /usr/bin/zenity"

step "Starting norvanta"
norvanta_env=(PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$demo/pam" PAM_MATRIX_PASSWD="$demo/pam/passdb")
if [[ -n ${NORVANTA_DEMO_ASAN_RUNTIME:-} ]]; then
    # AddressSanitizer must come first and refuses deep binding.
    norvanta_env+=(LD_PRELOAD="$NORVANTA_DEMO_ASAN_RUNTIME:$pam_wrapper_library"
        PAM_WRAPPER_DISABLE_DEEPBIND=1)
else
    norvanta_env+=(LD_PRELOAD="$pam_wrapper_library")
fi
# Its log lines go to standard error, timed here, rather than to the journal.
# Its exit status goes to the log as its last line.
norvanta_stamped() {
    {
        local status=0
        env "${norvanta_env[@]}" "$norvanta" --log-to-stderr || status=$?
        echo "norvanta exited with status $status"
    } 2>&1 | stamp
}
start norvanta norvanta_stamped
norvanta_pid=$last_pid
ui wait Norvanta Norvanta 60 >/dev/null || die "the Norvanta window did not appear"
wait_for 20 test -S "$XDG_RUNTIME_DIR/norvanta/radio.sock" || die "no radio socket"
note "running (pid $norvanta_pid); radio socket $XDG_RUNTIME_DIR/norvanta/radio.sock"

phone_state=$demo/phone
# norvanta-phone COMMAND with this demo's phone state.
phone_in_demo() { "$phone" "$1" --state "$phone_state" "${@:2}"; }
shot() { ((test_mode)) || { ui screenshot "$shots/$1.png" && note "screenshot $shots/$1.png"; }; }
# A screenshot of the open menu, closed again afterwards.
shot_menu() {
    ((test_mode)) && return
    ui click Norvanta push-button Norvanta || die "cannot click the Norvanta button"
    sleep 1
    shot "$1"
    ui key Escape
}
state_file=$XDG_DATA_HOME/Norvanta/state.json
devices_in_state() {
    [[ -f $state_file ]] || { echo 0; return; }
    /usr/bin/python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1])).get("devices", [])))' \
        "$state_file"
}

road_step "Open the pairing window from the menu; the phone scans the code off the screen"
ui click Norvanta push-button Norvanta || die "cannot click the Norvanta button"
sleep 1
shot menu
# The open menu is not in the accessible tree: the keyboard picks its first enabled item.
ui key Down Return || die "cannot choose Add iPhone or iPad…"
ui wait Norvanta "Pair your iPhone or iPad" >/dev/null || die "the pairing window did not open"
shot setup-code
note "\$ norvanta-phone pair --scan-screen --name 'Demo iPhone'"
start phone-pair phone_in_demo pair --scan-screen --name "Demo iPhone" --timeout 60
pair_pid=$last_pid

road_step "Type the demo password into the setup window; the phone confirms the key"
paired_line=$(ui wait Norvanta "Paired with" 60) || {
    sed 's/^/   phone: /' "$demo/logs/phone-pair.log" >&2
    die "the setup window never showed \"Paired with …\""
}
note "window: $paired_line"
shot setup-password
printf '%s\n' "$demo_password" | ui type Norvanta "Pair iPhone or iPad" || die "cannot type"
wait "$pair_pid" || {
    sed 's/^/   phone: /' "$demo/logs/phone-pair.log" >&2
    die "norvanta-phone pair failed"
}
sed 's/^/   phone: /' "$demo/logs/phone-pair.log"
ui wait Norvanta "Done" 30 >/dev/null || die "the setup window did not finish"
shot setup-done
[[ $(devices_in_state) == 1 ]] || die "the state file does not hold the new device"
note "the state file holds 1 device"
ui press Norvanta push-button Done >/dev/null || die "cannot close the setup window"
shot_menu menu-paired

start watcher bash -c "/usr/bin/python3 '$repo/scripts/demo/ui.py' watch zenity"
wait_for 20 grep -q watching "$demo/logs/watcher.log" || die "the dialog watcher did not start"

# Shows zenity --password; its pid in $zenity_pid, its output in logs/zenity-N.out.
show_dialog() {
    /usr/bin/zenity --password --title="Unlock the demo keyring" \
        >"$demo/logs/zenity-$1.out" 2>"$demo/logs/zenity-$1.log" &
    zenity_pid=$!
    started+=("$zenity_pid")
}

step "The phone answers every request"
note "\$ norvanta-phone run --approve auto   (in the background)"
approving_phone() { phone_in_demo run --approve auto | stamp; }
start phone-run approving_phone
phone_run_pid=$last_pid
wait_for 20 grep -q "connected to" "$demo/logs/phone-run.log" || die "the phone did not connect"
more_requests_than() { (($(grep -c 'received request' "$demo/logs/phone-run.log") > $1)); }
# Milliseconds from the first time stamp to the second.
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (b - a) * 1000}'; }
# The time of the Nth line of a log that matches a pattern.
nth_time() { grep -- "$2" "$demo/logs/$1" | sed -n "$3p" | cut -d' ' -f1; }

# pkcheck asks polkit whether a process of this session (the subshell) may do the test action,
# allowing polkit to ask the session's authentication agent; its log gets the times it asked and
# was answered, with its exit status (0: authorized).
ask_polkit() {
    (
        printf '%s asking\n' "$EPOCHREALTIME"
        answer=0
        /usr/bin/pkcheck --action-id "$NORVANTA_POLKIT_ACTION" --process "$BASHPID" \
            --allow-user-interaction >/dev/null 2>&1 || answer=$?
        printf '%s answered %s\n' "$EPOCHREALTIME" "$answer"
    ) >"$demo/logs/pkcheck-$1.log" 2>&1 &
    pkcheck_pid=$!
    started+=("$pkcheck_pid")
}
polkit_answer() { sed -n 's/^[0-9.]* answered //p' "$demo/logs/pkcheck-$1.log"; }
asked_to_phone=()
begin_to_phone=()
approval_to_answer=()
if ((polkit)); then
    road_step "An administrator action asked of polkit; the phone approves, polkit authorizes"
    is_agent() { grep -q "Geregistreerd als authenticatieagent" "$demo/logs/norvanta.log"; }
    wait_for 30 is_agent || die "norvanta did not become the session's authentication agent"
    note "norvanta is the authentication agent of session $NORVANTA_POLKIT_SESSION"
    for round in $(seq "$rounds"); do
        requests=$(grep -c "received request" "$demo/logs/phone-run.log" || true)
        note "\$ pkcheck --action-id $NORVANTA_POLKIT_ACTION --process \$BASHPID" \
            "--allow-user-interaction   (round $round of $rounds)"
        ask_polkit "$round"
        wait_for 60 more_requests_than "$requests" || die "the request never reached the phone"
        wait "$pkcheck_pid" || true
        [[ $(polkit_answer "$round") == 0 ]] ||
            die "polkit did not authorize (pkcheck exit status $(polkit_answer "$round"))"
        note "phone: $(grep "received request" "$demo/logs/phone-run.log" | tail -n1 | cut -d' ' -f2-)"
        note "polkit authorized the action"
        asked=$(grep asking "$demo/logs/pkcheck-$round.log" | cut -d' ' -f1)
        begun=$(nth_time norvanta.log "Authenticatie gevraagd voor" "$round")
        received=$(nth_time phone-run.log "received request" "$((requests + 1))")
        approved=$(nth_time phone-run.log "sent approval" "$((requests + 1))")
        answered=$(grep answered "$demo/logs/pkcheck-$round.log" | cut -d' ' -f1)
        if [[ -z $asked || -z $begun || -z $received || -z $approved || -z $answered ]]; then
            note "(no timing for this round: an event was missed)"
        else
            asked_to_phone+=("$(ms_between "$asked" "$received")")
            begin_to_phone+=("$(ms_between "$begun" "$received")")
            approval_to_answer+=("$(ms_between "$approved" "$answered")")
            note "pkcheck started → request on the phone ${asked_to_phone[-1]} ms" \
                "(authentication begun at norvanta → request ${begin_to_phone[-1]} ms);" \
                "approval sent → polkit's answer ${approval_to_answer[-1]} ms"
        fi
        # The fill result reaches the phone before the next round.
        sleep 0.5
    done
fi

road_step "A program trusted by name: a zenity password dialog; the phone approves, Norvanta fills it"
fills_reported() { (($(grep -c "Verzoek .* ingevuld" "$demo/logs/norvanta.log") >= $1 + polkit * rounds)); }
dialog_closed() { ! kill -0 "$zenity_pid" 2>/dev/null; }
# The time of the first watcher line of a kind since this round's dialog was launched.
first_after() {
    awk -v t="$launched" -v kind="$1" '$1 >= t && $2 == kind {print $1; exit}' \
        "$demo/logs/watcher.log"
}
to_phone=()
detected=()
to_dialog=()
for round in $(seq "$rounds"); do
    launched=$EPOCHREALTIME
    requests=$(grep -c "received request" "$demo/logs/phone-run.log" || true)
    note "\$ zenity --password   (round $round of $rounds)"
    show_dialog "$round"
    wait_for 60 more_requests_than "$requests" || die "the request never reached the phone"
    wait_for 30 dialog_closed || die "the dialog was not filled and confirmed"
    wait "$zenity_pid" || die "zenity ended with an error"
    [[ $(cat "$demo/logs/zenity-$round.out") == "$demo_password" ]] ||
        die "zenity did not print exactly the demo password"
    note "zenity printed exactly the demo password"
    # The application checks that the dialog closed (1.5 s after confirming it) before it takes
    # the next one: wait for that, so that each round times a dialog on an idle road.
    wait_for 30 fills_reported "$round" || die "norvanta never reported the fill"
    # The times of this round: the dialog shown (its first event on the accessibility bus) and
    # filled, the request sent (norvanta's log), received and approved (the phone's output).
    shown=$(first_after shown)
    filled=$(first_after filled)
    sent=$(nth_time norvanta.log "Verzoek .* verstuurd naar" "$((round + polkit * rounds))")
    received=$(nth_time phone-run.log "received request" "$((requests + 1))")
    approved=$(nth_time phone-run.log "sent approval" "$((requests + 1))")
    if [[ -z $shown || -z $filled || -z $received || -z $approved || -z $sent ]]; then
        note "(no timing for this round: an event was missed)"
    elif awk -v a="$shown" -v b="$sent" 'BEGIN {exit !(a > b)}'; then
        # The dialog was already there before its first event reached the watcher.
        note "(no timing for this round: the dialog's first event came after norvanta saw it)"
    else
        detected+=("$(ms_between "$shown" "$sent")")
        to_phone+=("$(ms_between "$shown" "$received")")
        to_dialog+=("$(ms_between "$approved" "$filled")")
        note "dialog shown → request on the phone ${to_phone[-1]} ms" \
            "(sent by norvanta after ${detected[-1]} ms);" \
            "approval sent → password in the dialog ${to_dialog[-1]} ms"
    fi
done

road_step "The zenity dialog again; the phone declines: nothing is filled, the dialog stays"
# Ends a program started here and what it started, by process id.
stop() {
    local pid
    for pid in $(descendants "$1") "$1"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait "$1" 2>/dev/null || true
}
stop "$phone_run_pid"
note "\$ norvanta-phone run --decline --once   (in the background)"
start phone-decline phone_in_demo run --decline --once
decline_pid=$last_pid
wait_for 20 grep -q "connected to" "$demo/logs/phone-decline.log" || die "the phone did not connect"
note "\$ zenity --password"
show_dialog decline
wait "$decline_pid" || {
    sed 's/^/   phone: /' "$demo/logs/phone-decline.log" >&2
    die "norvanta-phone run --decline failed"
}
sed 's/^/   phone: /' "$demo/logs/phone-decline.log"
grep -q "sent decline" "$demo/logs/phone-decline.log" || die "the phone did not decline"
# The application's fill takes 0.3 s and its check 1.5 s more: give it well over that.
sleep 3
kill -0 "$zenity_pid" 2>/dev/null || die "the declined dialog closed"
shot declined-dialog
kill -TERM "$zenity_pid"
wait "$zenity_pid" 2>/dev/null || true
[[ ! -s $demo/logs/zenity-decline.out ]] || die "the declined dialog was filled"
note "the dialog stayed open and empty; closed it"

if ((polkit)); then
    road_step "polkit again; the phone declines: Norvanta's own dialog asks, the typed password authorizes"
    note "\$ norvanta-phone run --decline --once   (in the background)"
    start phone-decline-polkit phone_in_demo run --decline --once
    decline_pid=$last_pid
    wait_for 20 grep -q "connected to" "$demo/logs/phone-decline-polkit.log" ||
        die "the phone did not connect"
    note "\$ pkcheck --action-id $NORVANTA_POLKIT_ACTION ... --allow-user-interaction"
    ask_polkit decline
    wait "$decline_pid" || die "norvanta-phone run --decline failed"
    sed 's/^/   phone: /' "$demo/logs/phone-decline-polkit.log"
    ui wait Norvanta "Authentication Required" 30 >/dev/null ||
        die "Norvanta's password dialog did not appear"
    shot polkit-dialog
    note "typing the password into Norvanta's dialog and pressing Authenticate"
    printf '%s\n' "$demo_password" | ui type Norvanta "Authentication Required" Authenticate ||
        die "cannot type into Norvanta's password dialog"
    wait "$pkcheck_pid" || true
    [[ $(polkit_answer decline) == 0 ]] ||
        die "polkit did not authorize (pkcheck exit status $(polkit_answer decline))"
    note "polkit authorized the action"
fi

road_step "Unpair from the phone; the device leaves the state file"
note "\$ norvanta-phone unpair"
phone_in_demo unpair >"$demo/logs/phone-unpair.log" 2>&1 || {
    sed 's/^/   phone: /' "$demo/logs/phone-unpair.log" >&2
    die "norvanta-phone unpair failed"
}
sed 's/^/   phone: /' "$demo/logs/phone-unpair.log"
no_devices() { [[ $(devices_in_state) == 0 ]]; }
wait_for 20 no_devices || die "the device is still in $state_file"
note "the state file holds no device"
shot_menu menu-unpaired

step "Speed on this road (medians)"
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
    else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if ((${#to_phone[@]})); then
    note "dialog shown → request on the phone:   $(median "${to_phone[@]}") ms" \
        "(rounds: ${to_phone[*]}; goal 420 ms)"
    note "   of which dialog shown → request sent:  $(median "${detected[@]}") ms" \
        "(rounds: ${detected[*]})"
    note "approval sent → password in the dialog: $(median "${to_dialog[@]}") ms" \
        "(rounds: ${to_dialog[*]}; goal 50 ms)"
fi
if ((${#begin_to_phone[@]})); then
    note "polkit: pkcheck started → request on the phone:    $(median "${asked_to_phone[@]}") ms" \
        "(rounds: ${asked_to_phone[*]})"
    note "polkit: authentication begun → request on the phone: $(median "${begin_to_phone[@]}") ms" \
        "(rounds: ${begin_to_phone[*]}; goal 20 ms)"
    note "polkit: approval sent → polkit's answer:           $(median "${approval_to_answer[@]}") ms" \
        "(rounds: ${approval_to_answer[*]}; goal 100 ms)"
fi

step "Quitting norvanta"
norvanta_exited() { grep -q "norvanta exited with status" "$demo/logs/norvanta.log"; }
for pid in $(descendants "$norvanta_pid"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == norvanta ]] && kill -TERM "$pid"
done
wait_for 30 norvanta_exited || die "norvanta did not quit"
# A sanitizer build reports what it found when the program ends.
if ! grep -q "norvanta exited with status 0" "$demo/logs/norvanta.log" ||
    grep -q "Sanitizer" "$demo/logs/norvanta.log"; then
    tail -n 40 "$demo/logs/norvanta.log" >&2
    die "norvanta did not quit cleanly"
fi
note "norvanta quit cleanly"

finished=1
if ((!test_mode)); then
    step "Done"
    note "screenshots: $shots"
    note "logs: $demo/logs"
fi
