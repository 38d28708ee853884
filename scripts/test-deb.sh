#!/usr/bin/env bash
# The headless package as an operator meets it: installed with apt in a booted
# Debian 12 container with its own systemd (systemd-nspawn), set up as the
# README says, against kestrel-devserver on this host (the container shares
# the host's network). Checks install, a job, a stop during a long job, the
# README's drop-ins (scratch elsewhere, draining stop), an instance of the
# template, the journal's JOB_ID= field, the user service, remove and purge.
# Usage: test-deb.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\{0,1\}\([^")]*\)"\{0,1\})$/\1/p' "$build/CPackConfig.cmake" | head -n1)
[ -n "$version" ] || { echo "test-deb: no version in $build/CPackConfig.cmake" >&2; exit 1; }
# The Debian root is made once and kept with apt's downloads: reruns skip
# mmdebstrap and fetch nothing already fetched.
cache=$build/deb-test
work=$(mktemp -d)
nspawn_pid=
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    if [ -n "$nspawn_pid" ]; then
        # SIGTERM asks the container's systemd to power off.
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 5))); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}
started=$(date +%s)

# The packages under test, built from this build folder.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$work/deb/kestrel-workerd_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/deb")"

# systemd, logind and a system bus for the user managers; nothing of the
# worker's: apt brings that from the package's Depends.
root_packages=systemd,systemd-sysv,dbus,libpam-systemd,libnss-systemd,procps
mkdir -p "$cache/archives/partial"
if [ ! -f "$cache/root.tar" ] || [ "$(cat "$cache/root.packages" 2>/dev/null)" != "$root_packages" ]; then
    step "making the Debian root (kept in $cache)"
    rm -rf "$cache/root.new.tar"
    # The package lists stay, so apt in it installs without an update.
    mmdebstrap --variant=apt --mode=root --skip=cleanup/apt/lists \
        --include="$root_packages" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        bookworm "$cache/root.new.tar" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 40 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
    mv "$cache/root.new.tar" "$cache/root.tar"
    echo "$root_packages" >"$cache/root.packages"
fi
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$cache/root.tar"
echo kw-deb-test >"$root/etc/hostname"
mkdir -p "$work/in"
cp "$deb" "$work/in/"

step "booting the container"
# Both flags are needed here: no machined to register with, and no systemd on
# the host to make a scope for the container.
systemd-nspawn -D "$root" -b --register=no --keep-unit -M kw-deb-test \
    --bind="$cache/archives:/var/cache/apt/archives" --bind-ro="$work/in:/mnt/in" \
    </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn exited: $(tail -n 20 "$work/console.log")"
    sleep 0.1
done
[ -n "$leader" ] || fail "no systemd in the container: $(tail -n 20 "$work/console.log")"
# Commands inside run in all of the container's namespaces and its root, with
# a clean environment (machinectl and systemd-run -M cannot see an
# unregistered container).
inside() {
    nsenter -t "$leader" -a -r -w \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}
# The manager's socket appears once systemd runs in there.
wait_for 30 inside test -S /run/systemd/private || fail "systemd did not start: $(tail -n 20 "$work/console.log")"
state=$(inside systemctl is-system-running --wait || true)
[ "$state" = running ] || fail "the container's systemd is $state: $(inside systemctl --failed --no-legend)"

step "installing $(basename "$deb") with apt"
before=$(inside dpkg-query -W | wc -l)
install_deb() {
    inside apt-get install -y -q --no-install-recommends "/mnt/in/$(basename "$deb")" >"$work/apt.log" 2>&1
}
if ! install_deb; then
    # The kept lists are older than the mirror: read them again once.
    inside apt-get update -q >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update"; }
    install_deb || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install"; }
fi
inside dpkg-query -W -f='${Status}' kestrel-workerd | grep -q 'install ok installed' ||
    fail "kestrel-workerd is not installed"
# A server's install: no widget or GUI library, no GTK, no keyring daemon.
for package in libqt6widgets6 libqt6gui6 libgtk-3-0 gnome-keyring; do
    ! inside dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        fail "installing kestrel-workerd brought $package"
done
echo "the package brought $(($(inside dpkg-query -W | wc -l) - before)) packages with it"
[ "$(inside systemctl is-enabled kestrel-workerd.service || true)" = disabled ] ||
    fail "the service is enabled at install"

# Four jobs, claimed in name order one at a time: a short preview, a long
# ProRes master that a stop cuts off, a thumbnail through the scratch folder
# elsewhere, and a preview (no type prefix) that a draining stop lets finish.
clip() { # path seconds size
    ffmpeg -v error -f lavfi -i "testsrc2=size=$3:rate=25:duration=$2" -c:v libx264 \
        -preset ultrafast -pix_fmt yuv420p -y "$1"
}
mkdir -p "$work/jobs"
clip "$work/jobs/preview-a.mp4" 1 320x240
clip "$work/jobs/prores-b.mp4" 120 1280x720
clip "$work/jobs/thumbnail-c.mp4" 3 320x240
clip "$work/jobs/z-drained.mp4" 60 1280x720
token='deb-test-token'
# Made before the server starts: the background job opens it only when it
# runs, and a read before that would end this script.
: >"$work/server.log"
"$build/bin/kestrel-devserver" --port 0 --token "$token" --jobs-dir "$work/jobs" \
    --output-dir "$work/uploads" >"$work/server.log" 2>&1 &
server_pid=$!
url=
for _ in $(seq 100); do
    url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/server.log" | head -n1)
    [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || fail "dev server did not start: $(cat "$work/server.log")"
job_line() { grep -q "^job $1 $2" "$work/server.log"; }
journal() { inside journalctl --no-pager -o cat "$@"; }

step "setting up the system service as the README says"
inside install -d -m 700 /etc/kestrel-worker
printf '%s\n' "$token" | inside install -m 600 /dev/stdin /etc/kestrel-worker/token
echo "KESTREL_WORKERD_ARGS=--server $url --concurrency 1 --poll-interval 1" |
    inside sh -c 'cat >/etc/kestrel-worker/kestrel-workerd.env'
inside systemctl enable --now kestrel-workerd >/dev/null 2>&1 ||
    fail "enable --now: $(journal -u kestrel-workerd | tail -n 20)"
[ "$(inside systemctl is-active kestrel-workerd)" = active ] || fail "the service is not active"

step "one job completed"
wait_for 60 job_line job-1 completed ||
    fail "job-1 did not complete: $(grep '^job ' "$work/server.log"; journal -u kestrel-workerd | tail -n 20)"
# The journal tells one job's life by its field: claim to completion, and
# nothing of another job.
job_journal=$(journal JOB_ID=job-1)
grep -q 'Claimed' <<<"$job_journal" || fail "journalctl JOB_ID=job-1 shows no claim: $job_journal"
grep -q 'Completed' <<<"$job_journal" || fail "journalctl JOB_ID=job-1 shows no completion: $job_journal"
! grep -Eq 'job=job-[^1]|job-[2-9]' <<<"$job_journal" || fail "another job's line under JOB_ID=job-1: $job_journal"
status=$(inside systemctl show -P StatusText kestrel-workerd)
echo "status: $status"

step "stop during a long job"
scratch=/var/cache/private/kestrel-worker/com.talmark.KestrelWorker
encoding() { inside test -e "$scratch/job-2/output.mov"; }
wait_for 120 encoding || fail "job-2 never started encoding: $(journal -u kestrel-workerd | tail -n 10)"
stop_started=$(date +%s%N)
inside systemctl stop kestrel-workerd
echo "stop took $((($(date +%s%N) - stop_started) / 1000000)) ms"
killed=$(journal -u kestrel-workerd -o short | grep -E 'Killing process|SIGKILL' || true)
[ -z "$killed" ] || fail "systemd had to kill: $killed"
inside test ! -e "$scratch/job-2" || fail "the job's folder stayed: $(inside ls -la "$scratch/job-2")"
wait_for 10 job_line job-2 failed || fail "job-2 was not reported failed: $(grep '^job ' "$work/server.log")"
result=$(inside systemctl show -P Result kestrel-workerd)
[ "$result" = success ] || fail "the stop ended with $result"

# The README's drop-in that holds $1, word for word, as NAME.conf.
readme_dropin() { # text name
    local dropin
    dropin=$(awk -v text="$1" '/^    \[Service\]$/ {block = ""; on = 1}
        on && /^    / {block = block substr($0, 5) "\n"; next}
        on {on = 0; if (index(block, text)) {printf "%s", block; exit}}' "$readme")
    [ -n "$dropin" ] || fail "no drop-in with $1 in the README"
    inside install -d /etc/systemd/system/kestrel-workerd.service.d
    printf '%s\n' "$dropin" | inside sh -c "cat >/etc/systemd/system/kestrel-workerd.service.d/$2.conf"
}
readme=$(dirname "$0")/../README.md

# The worker claims only into a scratch root it can write: job-3 completing
# means the folder the drop-in made is the worker's. The draining stop's
# drop-in goes in too, for job-4.
step "scratch folder elsewhere, as the README's drop-in"
inside install -d /srv/scratch
readme_dropin 'ReadWritePaths=' scratch
readme_dropin 'KillSignal=SIGQUIT' drain
echo "KESTREL_WORKERD_ARGS=--server $url --concurrency 1 --poll-interval 1 --scratch /srv/scratch/kestrel-worker" |
    inside sh -c 'cat >/etc/kestrel-worker/kestrel-workerd.env'
inside systemctl daemon-reload
inside systemctl start kestrel-workerd || fail "start with the drop-in: $(journal -u kestrel-workerd | tail -n 20)"
wait_for 60 job_line job-3 completed ||
    fail "job-3 did not complete: $(grep '^job ' "$work/server.log"; journal -u kestrel-workerd | tail -n 20)"
inside test -d /srv/scratch/kestrel-worker || fail "no /srv/scratch/kestrel-worker"

step "a draining stop lets the job finish"
# The worker's progress lines (stdout) are in the journal.
job4_encoding() { journal -u kestrel-workerd | grep -q '^job job-4 preview encoding'; }
wait_for 60 job4_encoding || fail "job-4 never started encoding: $(journal -u kestrel-workerd | tail -n 10)"
! job_line job-4 completed || fail "job-4 ended before the stop: its clip is too short for this check"
drain_started=$(date +%s%N)
inside systemctl stop kestrel-workerd
echo "the draining stop took $((($(date +%s%N) - drain_started) / 1000000)) ms"
job_line job-4 completed || fail "job-4 did not complete before the stop: $(grep '^job job-4' "$work/server.log")"
killed=$(journal -u kestrel-workerd -o short | grep -E 'Killing process|SIGKILL' || true)
[ -z "$killed" ] || fail "systemd had to kill: $killed"
inside rm /etc/systemd/system/kestrel-workerd.service.d/drain.conf
inside systemctl daemon-reload
inside systemctl start kestrel-workerd

step "an instance of the template, as the README says"
inside ln -s token /etc/kestrel-worker/preview.token
echo "KESTREL_WORKERD_ARGS=--server $url --name node-02-preview --concurrency 1" |
    inside sh -c 'cat >/etc/kestrel-worker/preview.env'
inside systemctl enable --now kestrel-workerd@preview >/dev/null 2>&1 ||
    fail "enable --now kestrel-workerd@preview: $(journal -u kestrel-workerd@preview | tail -n 20)"
inside test -d /var/lib/private/kestrel-worker/KestrelWorker-preview ||
    fail "the instance has no folder of its own: $(inside ls /var/lib/private/kestrel-worker)"

step "the user service of a lingering user"
inside useradd -m kwuser
inside loginctl enable-linger kwuser
wait_for 20 inside systemctl is-active --quiet user@1000.service || fail "no user manager for kwuser"
user_do() {
    inside runuser -u kwuser -- env XDG_RUNTIME_DIR=/run/user/1000 HOME=/home/kwuser "$@"
}
user_do install -d -m 700 /home/kwuser/.config/KestrelWorker
printf '%s\n' "$token" | user_do sh -c 'umask 077 && cat >/home/kwuser/.config/KestrelWorker/token'
printf '[General]\nserverURL=%s\npollInterval=1\n' "$url" |
    user_do sh -c 'cat >/home/kwuser/.config/KestrelWorker/KestrelWorker.conf'
user_do systemctl --user enable --now kestrel-workerd >/dev/null 2>&1 ||
    fail "the user service did not start: $(journal _UID=1000 | tail -n 20)"
[ "$(user_do systemctl --user is-active kestrel-workerd)" = active ] || fail "the user service is not active"

# An upgrade (here the same version again) restarts every running worker on
# the new binary: the service, the instance and the user service.
step "upgrade"
main_pids() {
    inside systemctl show -P MainPID kestrel-workerd
    inside systemctl show -P MainPID kestrel-workerd@preview
    user_do systemctl --user show -P MainPID kestrel-workerd
}
before_pids=$(main_pids)
inside apt-get install -y -q --reinstall "/mnt/in/$(basename "$deb")" >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log" >&2; fail "apt reinstall"; }
after_pids=$(main_pids)
while read -r before && read -r after <&3; do
    [ "$before" != 0 ] && [ "$after" != 0 ] && [ "$before" != "$after" ] ||
        fail "a worker was not restarted by the upgrade: main PIDs $(echo $before_pids) then $(echo $after_pids)"
done <<<"$before_pids" 3<<<"$after_pids"

step "apt remove"
workers() { inside pgrep -x kestrel-workerd || true; }
[ "$(workers | wc -l)" = 3 ] ||
    fail "expected the service, the instance and the user service: $(inside ps -o pid,user,args -C kestrel-workerd)"
inside apt-get remove -y -q kestrel-workerd >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt remove"; }
wait_for 20 test -z "$(workers)" || fail "workers left running after remove: $(inside ps -o pid,user,args -C kestrel-workerd)"
inside test -e /var/lib/private/kestrel-worker || fail "remove took the service's state"
user_load=$(user_do systemctl --user show -P LoadState kestrel-workerd)
[ "$user_load" = not-found ] || fail "the user manager still has the unit: $user_load"

step "apt purge"
inside apt-get purge -y -q kestrel-workerd >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt purge"; }
for path in /var/lib/private/kestrel-worker /var/cache/private/kestrel-worker /var/log/private/kestrel-worker \
    /etc/systemd/system/multi-user.target.wants/kestrel-workerd.service \
    /var/lib/systemd/deb-systemd-helper-enabled/kestrel-workerd.service.dsh-also; do
    inside test ! -e "$path" || fail "purge left $path"
done
links=$(inside find /etc/systemd -name 'kestrel-workerd*' -type l)
[ -z "$links" ] || fail "purge left links: $links"
inside test -f /etc/kestrel-worker/token || fail "purge took the kwuser's token"
for unit in kestrel-workerd kestrel-workerd@preview; do
    [ "$(inside systemctl show -P LoadState "$unit")" = not-found ] || fail "systemd still knows $unit"
done

echo "deb test passed: $(basename "$deb") in $(($(date +%s) - started)) s"
