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

# The package goes to a folder of its own: a `make deb` in the same build
# folder is left alone.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
deb="$work/out/kestrel-worker_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

# Exactly the expected files: nothing missing, no development tool or test
# program slipped in.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' | grep -v '/$' | sort >"$work/files"
if ! diff -u <(sort "$expected") "$work/files"; then
    fail "the package's files differ from $expected (- expected, + shipped)"
fi

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrel-worker ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# ffmpeg by hand, the rest found by dpkg-shlibdeps in the binaries.
for package in ffmpeg libqt6core6 libqt6network6 libqt6widgets6 libc6; do
    grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"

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

# lintian errors fail; its warnings are listed in the README.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
    cat "$work/lintian" >&2
    fail "lintian reports errors"
fi
cat "$work/lintian"
echo "ok: $(basename "$deb")"
