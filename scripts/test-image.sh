#!/usr/bin/env bash
# Builds the OCI image and runs it with podman against kestrel-devserver on
# this host: the queue drains; a stop during a long job with a short drain
# deadline reports the job failed before the container exits; the root file
# system is read-only, the process not root, NoNewPrivs set, ffmpeg confined.
# Usage: test-image.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    podman rm -f kw-image-test >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

out=$(bash "$here/scripts/build-image.sh" "$build")
echo "$out"
tag=$(sed -n 's/^image \([^:]*:[^:]*\): .*/\1/p' <<<"$out")
[ -n "$tag" ] || fail "no image tag in: $out"

# Measured on these machines: crun refuses the host's hybrid cgroups, and the
# host's hard limits are below podman's defaults.
run=(podman run --runtime runc --cgroup-manager cgroupfs
     --ulimit nofile=1024:1024 --ulimit nproc=1024:1024
     --read-only --cap-drop=ALL --security-opt=no-new-privileges --network host)

printf 'image-test-token\n' >"$work/token"
chmod 0444 "$work/token"
state=$work/state
install -d -o 10001 -g 10001 -m 0700 "$state"
mounts=(-v "$state:/var/lib/kestrel-worker" -v "$work/token:/run/secrets/kestrel-worker-token:ro")

start_server() { # jobs-dir summary-file
    # Made before the server starts: the background job opens it only when it
    # runs, and a read before that would end this script.
    : >"$work/server.log"
    "$build/bin/kestrel-devserver" --port 0 --token image-test-token --jobs-dir "$1" \
        --output-dir "$work/uploads" --summary "$2" >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/server.log" | head -n1)
        [ -n "$url" ] && return 0
        sleep 0.1
    done
    fail "dev server did not start: $(cat "$work/server.log")"
}
stop_server() {
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    server_pid=
}
clip() { # path seconds size
    ffmpeg -v error -f lavfi -i "testsrc2=size=$3:rate=25:duration=$2" -c:v libx264 \
        -preset ultrafast -pix_fmt yuv420p -y "$1"
}

# Inside: not root, read-only root, NoNewPrivs.
inside=$("${run[@]}" --rm --entrypoint /usr/bin/id "${mounts[@]}" "$tag" -u)
[ "$inside" = 10001 ] || fail "the process runs as uid $inside"
if "${run[@]}" --rm --entrypoint /usr/bin/touch "${mounts[@]}" "$tag" /usr/x 2>/dev/null; then
    fail "the root file system is writable"
fi
nnp=$("${run[@]}" --rm --entrypoint /usr/bin/grep "${mounts[@]}" "$tag" NoNewPrivs /proc/self/status)
[ "$(awk '{print $2}' <<<"$nnp")" = 1 ] || fail "NoNewPrivs: $nnp"

# 1. The queue drains: one job of each type, every one completed.
mkdir -p "$work/jobs"
clip "$work/jobs/prores-a.mp4" 1 640x360
clip "$work/jobs/thumbnail-b.mp4" 3 640x360
clip "$work/jobs/preview-c.mp4" 2 640x360
start_server "$work/jobs" "$work/summary.json"
"${run[@]}" --rm --name kw-image-test "${mounts[@]}" "$tag" --server "$url" --drain \
    >"$work/drain.out" 2>"$work/drain.err" || fail "drain run exited $?: $(tail -n 20 "$work/drain.err")"
stop_server
completed=$(grep -o '"state": *"completed"' "$work/summary.json" | wc -l)
[ "$completed" = 3 ] || fail "$completed of 3 jobs completed: $(cat "$work/summary.json")"
if grep -q '"category":"sandbox"' "$work/drain.err"; then
    fail "ffmpeg ran unconfined in the image: $(grep sandbox "$work/drain.err")"
fi
grep -q '"level":"info"' "$work/drain.err" || fail "no JSON log lines: $(head -n 5 "$work/drain.err")"

# 2. A stop during a long job with a short deadline: the job is reported
# failed before the container exits.
# A fresh volume: this server's job ids start again at job-1.
state=$work/state-2
install -d -o 10001 -g 10001 -m 0700 "$state"
mounts=(-v "$state:/var/lib/kestrel-worker" -v "$work/token:/run/secrets/kestrel-worker-token:ro")
mkdir -p "$work/long"
clip "$work/long/prores-long.mp4" 120 1280x720
start_server "$work/long" "$work/long-summary.json"
"${run[@]}" -d --name kw-image-test "${mounts[@]}" "$tag" --server "$url" --drain-timeout 3s \
    >/dev/null
# The master being written in the job's folder: ffmpeg is at work.
encoding() { compgen -G "$state/scratch/*/output.mov" >/dev/null; }
for _ in $(seq 1 300); do
    encoding && break
    sleep 0.2
done
encoding || fail "the job never started encoding: $(podman logs kw-image-test 2>&1 | tail -n 5)"
started=$(date +%s)
podman stop -t 120 kw-image-test >/dev/null
took=$(( $(date +%s) - started ))
status=$(podman inspect --format '{{.State.ExitCode}}' kw-image-test)
podman logs kw-image-test >"$work/stop.out" 2>"$work/stop.err" || true
podman rm kw-image-test >/dev/null
stop_server
[ "$status" = 0 ] || fail "the container exited $status: $(tail -n 20 "$work/stop.err")"
grep -q 'worker stopped before the job finished' "$work/long-summary.json" ||
    fail "the job was not reported stopped: $(cat "$work/long-summary.json")"
[ "$took" -lt 60 ] || fail "the stop took ${took} s, past the deadline and its grace"
echo "image test passed: $tag, stop took ${took} s"
