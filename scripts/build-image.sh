#!/usr/bin/env bash
# Builds the OCI image kestrel-worker:<version> with no registry: a Debian 12
# root made by mmdebstrap from this machine's apt sources, with the CA
# certificates and this tree's kestrel-workerd package installed by apt (which
# brings ffmpeg and the libraries it links); imported into podman's store.
# Usage: build-image.sh BUILD_DIR [TAG]
set -euo pipefail
build=${1:-build}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\{0,1\}\([^")]*\)"\{0,1\})$/\1/p' "$build/CPackConfig.cmake" | head -n1)
[ -n "$version" ] || { echo "build-image: no version in $build/CPackConfig.cmake" >&2; exit 1; }
tag=${2:-kestrel-worker:$version}
uid=10001

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The headless package, as an operator gets it: apt installs it into the root
# with what it Depends on (ffmpeg and the libraries of kestrel-workerd, not
# the desktop application's).
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb="$work/deb/kestrel-workerd_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "build-image: no $(basename "$deb"): $(ls "$work/deb")" >&2; exit 1; }

# Only the Essential set dpkg needs to install packages, then the worker's
# package; documentation, manuals and translations are left out, and so are
# Mesa's GPU drivers and the LLVM they load (137 MiB): ffmpeg's libraries
# link the GL loader, which opens a driver only to render, never here. The
# package's maintainer scripts find no systemd in the root and do nothing.
mmdebstrap --variant=essential --mode=root \
    --include=ca-certificates --include="$deb" \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --customize-hook="echo 'kestrel:x:$uid:$uid:Kestrel Worker:/var/lib/kestrel-worker:/usr/sbin/nologin' >> \"\$1/etc/passwd\"" \
    --customize-hook="echo 'kestrel:x:$uid:' >> \"\$1/etc/group\"" \
    --customize-hook="install -d -o $uid -g $uid -m 0700 \"\$1/var/lib/kestrel-worker\"" \
    --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/* "$1"/var/log/*' \
    --customize-hook='rm -rf "$1"/usr/lib/*/dri "$1"/usr/lib/*/libLLVM-*.so*' \
    bookworm "$work/root.tar" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 40 "$work/mmdebstrap.log" >&2; exit 1; }

# Everything the worker writes is under one volume; its settings, history,
# logs and scratch folders come from these variables. A stop signal drains:
# jobs get 55 minutes, the platform's grace must be longer (see deploy/).
state=/var/lib/kestrel-worker
podman import \
    --change "USER $uid:$uid" \
    --change "WORKDIR $state" \
    --change "VOLUME $state" \
    --change "ENV HOME=$state" \
    --change "ENV XDG_CONFIG_HOME=$state/config" \
    --change "ENV XDG_DATA_HOME=$state/data" \
    --change "ENV XDG_STATE_HOME=$state/state" \
    --change "ENV TMPDIR=$state/tmp" \
    --change "ENV QT_ENABLE_REGEXP_JIT=0" \
    --change "STOPSIGNAL SIGTERM" \
    --change "EXPOSE 9464" \
    --change "LABEL org.opencontainers.image.title=kestrel-worker org.opencontainers.image.version=$version" \
    --change 'ENTRYPOINT ["/usr/bin/kestrel-workerd", "--log-format", "json", "--token-file", "/run/secrets/kestrel-worker-token", "--scratch", "/var/lib/kestrel-worker/scratch", "--drain-timeout", "55m", "--listen", "0.0.0.0:9464"]' \
    "$work/root.tar" "$tag" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image $tag: $((size / 1024 / 1024)) MiB"
