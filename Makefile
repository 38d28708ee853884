# Entry points: `make test`, `make demo`, `make bench`, `make asan`, `make screenshots`,
# `make deb`, `make deb-test`, `make image`, `make image-test`.
# Every target installs the Debian packages it needs first (scripts/install-deps.sh).

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test asan bench demo screenshots deb deb-test image image-test clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The keychain tests need a Secret Service: the test run gets a private session
# bus with an unlocked gnome-keyring-daemon on it.
test: build
	bash scripts/run-tests.sh $(BUILD)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKW_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	bash scripts/run-tests.sh $(ASAN_BUILD)

bench: build
	bash scripts/run-bench.sh $(BUILD)

demo: build
	bash scripts/demo.sh $(BUILD)

# Every window and tab with sample data, offscreen, at its minimum size.
screenshots: build
	QT_QPA_PLATFORM=offscreen $(BUILD)/bin/kestrel-screenshots docs/screenshots

# kestrel-workerd_<version>_<arch>.deb (the headless worker) and
# kestrel-worker_<version>_<arch>.deb (the tray application) in $(BUILD)/,
# from the binaries just built.
deb: build
	cd $(BUILD) && cpack -G DEB

# The headless package installed with apt in a booted Debian 12 container
# (systemd-nspawn) and run as the README says; its root is kept in
# $(BUILD)/deb-test.
deb-test: build
	bash scripts/install-deps.sh --container
	bash scripts/test-deb.sh $(BUILD)

# The OCI image kestrel-worker:<version> in podman's store, built from a local
# Debian root (mmdebstrap) and this tree's package; no registry is used.
image: build
	bash scripts/install-deps.sh --image
	bash scripts/build-image.sh $(BUILD)

# The image run with podman against kestrel-devserver: drain, stop, confinement.
image-test: build
	bash scripts/install-deps.sh --image
	bash scripts/test-image.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
