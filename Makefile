# The two commands a newcomer needs: `make run` and `make test`. Both install what is
# missing first (quick when everything is present).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build build-runtime test run clean

setup:
	@bash scripts/setup.sh

CONFIGURE_ARGS = -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	-DQUORVELLE_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)
# The arguments as one single-quoted shell word, to remember and compare.
CONFIGURE_WORD = '$(subst ','\'',$(CONFIGURE_ARGS))'

# CMake runs again only for a new build folder or other arguments: the build itself
# re-runs it when a CMake file or a globbed folder changes, so a configure on every
# `make run` would only cost seconds.
configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ "$$(cat $(BUILD_DIR)/configure-args.txt 2>/dev/null)" != $(CONFIGURE_WORD) ]; then \
		cmake $(CONFIGURE_ARGS) > $(BUILD_DIR).configure.log 2>&1 || { cat $(BUILD_DIR).configure.log; exit 1; }; \
		printf '%s' $(CONFIGURE_WORD) > $(BUILD_DIR)/configure-args.txt; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# What `make run` needs, without the tests and benchmarks.
build-runtime: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvelle_runtime

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build-runtime
	@bash scripts/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log
