#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it ships.
# Usage: check-deb.sh BUILD_DIR VERSION EXPECTED_FILES
set -euo pipefail
build=$1
version=$2
expected=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The packages go to a folder of their own: a `make deb` in the same build
# folder is left alone.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
headless_package=kestrel-workerd
desktop_package=kestrel-worker
# Exactly the two packages: none missing, no third one (an install() without
# a component lands in one of its own).
made=$(cd "$work/out" && printf '%s\n' *.deb | sort)
wanted=$(printf '%s\n' "${desktop_package}_${version}_${arch}.deb" "${headless_package}_${version}_${arch}.deb" | sort)
[ "$made" = "$wanted" ] || fail "cpack made: $made"

field() { dpkg-deb --field "$work/out/${1}_${version}_${arch}.deb" "$2"; }
has_package() { grep -Eq "(^|, )$1( |,|$)" <<<"$2"; }
root="$work/root"
for package in "$headless_package" "$desktop_package"; do
    deb="$work/out/${package}_${version}_${arch}.deb"
    # Exactly the expected files: nothing missing, nothing of the other
    # package, no development tool or test program slipped in.
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' | grep -v '/$' | sort >"$work/files"
    if ! diff -u <(awk -v p="$package" '$1 == p {print $2}' "$expected" | sort) "$work/files"; then
        fail "$package's files differ from $expected (- expected, + shipped)"
    fi
    [ "$(field "$package" Package)" = "$package" ] || fail "Package: $(field "$package" Package)"
    [ "$(field "$package" Version)" = "$version" ] || fail "$package Version: $(field "$package" Version)"
    [ "$(field "$package" Architecture)" = "$arch" ] ||
        fail "$package Architecture: $(field "$package" Architecture)"
    dpkg-deb -x "$deb" "$root"
done

# ffmpeg by hand, the rest found by dpkg-shlibdeps in each package's binary.
# A server's package pulls in no widget or GUI library, no GTK and no keyring
# daemon; the desktop one has what its window needs.
depends=$(field "$headless_package" Depends)
for package in ffmpeg libqt6core6 libqt6network6 libqt6httpserver6 libcurl4 libsqlite3-0 libsystemd0 libc6; do
    has_package "$package" "$depends" || fail "$headless_package Depends lacks $package: $depends"
done
for package in libqt6widgets6 libqt6gui6 libqt6svg6 libgtk-3-0 gnome-keyring "$desktop_package"; do
    ! has_package "$package" "$depends" || fail "$headless_package Depends on $package: $depends"
done
depends=$(field "$desktop_package" Depends)
for package in ffmpeg libqt6core6 libqt6network6 libqt6widgets6 libqt6gui6 libqt6svg6 libc6; do
    has_package "$package" "$depends" || fail "$desktop_package Depends lacks $package: $depends"
done
# The tray application runs no kestrel-workerd: it stands alone.
! has_package "$headless_package" "$depends" || fail "$desktop_package Depends on $headless_package: $depends"
[ "$(field "$desktop_package" Suggests)" = gnome-keyring ] || fail "$desktop_package Suggests: $(field "$desktop_package" Suggests)"
# Maintainer scripts: the headless package's, and the desktop one has none
# (it ships no unit).
control=$(dpkg-deb --ctrl-tarfile "$work/out/${headless_package}_${version}_${arch}.deb" | tar -t | sed 's|^\./||' | sort | paste -sd' ')
for script in postinst prerm postrm; do
    grep -qw "$script" <<<"$control" || fail "$headless_package has no $script: $control"
done
control=$(dpkg-deb --ctrl-tarfile "$work/out/${desktop_package}_${version}_${arch}.deb" | tar -t | sed 's|^\./||' | sort | paste -sd' ')
for script in postinst prerm postrm; do
    ! grep -qw "$script" <<<"$control" || fail "$desktop_package has a $script: $control"
done

# The extracted programs run; the headless one without a desktop or a bus.
out=$(env -u DBUS_SESSION_BUS_ADDRESS "$root/usr/bin/kestrel-workerd" --version) ||
    fail "kestrel-workerd --version exited with $?"
[ "$out" = "kestrel-workerd $version" ] || fail "kestrel-workerd --version printed: $out"
out=$(env -u DBUS_SESSION_BUS_ADDRESS "$root/usr/bin/kestrel-workerd" --help) ||
    fail "kestrel-workerd --help exited with $?"
grep -q '^Usage: kestrel-workerd ' <<<"$out" || fail "kestrel-workerd --help printed: $out"
# Every flag the units and the man page speak of is one the program knows.
for flag in --token-file --instance --listen --log-format --server; do
    grep -q -- "$flag" <<<"$out" || fail "kestrel-workerd --help does not mention $flag"
done

desktop="$root/usr/share/applications/com.talmark.KestrelWorker.desktop"
metainfo="$root/usr/share/metainfo/com.talmark.KestrelWorker.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The three name one another: the entry's icon is the one shipped, the
# metainfo launches the entry shipped, and its release is this version.
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon for Icon=$icon"
grep -q '<launchable type="desktop-id">com.talmark.KestrelWorker.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch the shipped desktop entry"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

# Man pages render without a warning.
for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# The units as installed, against the extracted root: ExecStart= must exist
# there and Documentation= must name a shipped man page. The root borrows the
# host's own units for the targets the services are ordered after.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
export MANPATH="$root/usr/share/man"
verify() {
    local output
    output=$(systemd-analyze verify --recursive-errors=no --root="$root" "$1" 2>&1) ||
        fail "systemd-analyze verify $1: $output"
    [ -z "$output" ] || fail "systemd-analyze verify $1 warns: $output"
}
verify kestrel-workerd.service
verify kestrel-workerd@gpu0.service
# The user manager cannot work on another root: the user unit is checked by
# the system manager's parser under a name of its own.
cp "$root/usr/lib/systemd/user/kestrel-workerd.service" \
    "$root/usr/lib/systemd/system/kestrel-workerd-user-check.service"
verify kestrel-workerd-user-check.service
for unit in kestrel-workerd.service kestrel-workerd@gpu0.service; do
    systemd-analyze security --offline=yes --threshold=25 --root="$root" "$unit" >"$work/security" ||
        fail "$unit is exposed above 2.5: $(tail -1 "$work/security")"
done

# The extracted worker started with the environment the system units set
# (their specifiers pointing into a temporary /var), as an unprivileged user
# with HOME=/ when the test runs as root, as systemd's dynamic user would:
# each worker, the default one and an instance side by side, keeps its files
# where the README says and nowhere else.
var="$work/var"
mkdir -p "$var/lib/kestrel-worker" "$var/log/kestrel-worker" "$var/cache/kestrel-worker" "$work/tmp"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$var" "$work/tmp"
    chmod 755 "$work"
    run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
unit_env=()
for unit in kestrel-workerd.service kestrel-workerd@.service; do
    file="$root/usr/lib/systemd/system/$unit"
    values=$(sed -n 's/^Environment=//p' "$file" | tr ' ' '\n' |
        sed -e "s|%S|$var/lib|g" -e "s|%L|$var/log|g" -e "s|%C|$var/cache|g")
    [ -n "$values" ] || fail "$unit sets no environment"
    if [ ${#unit_env[@]} -eq 0 ]; then
        mapfile -t unit_env <<<"$values"
    else
        [ "$values" = "$(printf '%s\n' "${unit_env[@]}")" ] ||
            fail "the template's environment differs from the service's"
    fi
done
# Each worker's command line is its unit's ExecStart= with what systemd would
# put in: the credentials folder, the instance name and the flags of an env file.
mkdir -p "$work/credentials"
printf 'test-token\n' >"$work/credentials/token"
chmod -R a+rX "$work/credentials"
env_args=(--server http://127.0.0.1:9 --poll-interval 1)
# A sanitizer build keeps its options (leak suppressions) through env -i.
sanitizer_env=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -z "${!name:-}" ] || sanitizer_env+=("$name=${!name}")
done
pids=()
for instance in "" gpu0; do
    unit=kestrel-workerd.service
    [ -z "$instance" ] || unit=kestrel-workerd@.service
    file="$root/usr/lib/systemd/system/$unit"
    grep -q '^LoadCredential=token:' "$file" || fail "$unit loads no credential named token"
    read -ra words <<<"$(sed -n 's/^ExecStart=//p' "$file")"
    command=("$root${words[0]}")
    for word in "${words[@]:1}"; do
        if [ "$word" = '$KESTREL_WORKERD_ARGS' ]; then
            command+=("${env_args[@]}")
        else
            word=${word//'${CREDENTIALS_DIRECTORY}'/$work/credentials}
            command+=("${word//%i/$instance}")
        fi
    done
    # TMPDIR first: should the units stop setting it, the scratch root lands in
    # the test's folder, not in the machine's /tmp.
    env -i PATH=/usr/bin:/bin HOME=/ TMPDIR="$work/tmp" "${sanitizer_env[@]}" "${unit_env[@]}" \
        "${run_as[@]}" "${command[@]}" >"$work/worker$instance.log" 2>&1 &
    pids+=($!)
done
stop_workers() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
expected_paths() {
    local folder=$1 scratch=$2
    echo "$var/lib/kestrel-worker/$folder/KestrelWorker.conf"
    echo "$var/lib/kestrel-worker/$folder/history.sqlite"
    echo "$var/log/kestrel-worker/$folder/logs"
    echo "$var/cache/kestrel-worker/$scratch"
}
wanted=$( (expected_paths KestrelWorker com.talmark.KestrelWorker
    expected_paths KestrelWorker-gpu0 com.talmark.KestrelWorker-gpu0) | sort)
# A start-up that has not made them yet is waited for; one that died is not.
for _ in $(seq 600); do
    missing=$(while read -r path; do [ -e "$path" ] || echo "$path"; done <<<"$wanted")
    logs=$(find "$var/log" -name '*.log' | wc -l)
    [ -n "$missing" ] || [ "$logs" -lt 2 ] || break
    for pid in "${pids[@]}"; do
        kill -0 "$pid" 2>/dev/null || {
            stop_workers
            cat "$work"/worker*.log >&2
            fail "a worker exited at start"
        }
    done
    sleep 0.1
done
stop_workers
for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$work"/worker*.log >&2; fail "a worker ended with $status on SIGTERM"; }
done
[ -z "$missing" ] || fail "the workers did not make: $missing"
[ "$logs" -ge 2 ] || fail "the workers wrote no log file under $var/log"
# Nothing beyond the three folders' own KestrelWorker folders, logs and scratch roots.
made=$(cd "$var" && find . -mindepth 3 -maxdepth 3 | sed 's|^\./||' | sort)
expected_made=$(printf '%s\n' \
    cache/kestrel-worker/com.talmark.KestrelWorker cache/kestrel-worker/com.talmark.KestrelWorker-gpu0 \
    lib/kestrel-worker/KestrelWorker lib/kestrel-worker/KestrelWorker-gpu0 \
    log/kestrel-worker/KestrelWorker log/kestrel-worker/KestrelWorker-gpu0 | sort)
[ "$made" = "$expected_made" ] || fail "the workers made, under /var: $made"

# lintian errors and warnings fail; its informational tags are listed in the
# README.
for package in "$headless_package" "$desktop_package"; do
    deb="$work/out/${package}_${version}_${arch}.deb"
    if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
        cat "$work/lintian" >&2
        fail "lintian reports errors or warnings on $package"
    fi
    cat "$work/lintian"
    echo "ok: $(basename "$deb")"
done
