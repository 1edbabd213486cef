# make run   - install what is missing, build, start the app
# make test  - install what is missing, build the test build, run every test
BUILD_DIR ?= build/release
TEST_BUILD_DIR ?= build/test
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-configure test-build clean bench

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quillery

run: build
	$(BUILD_DIR)/quillery

test-configure: deps
	@cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUILLERY_SANITIZE=ON -DQUILLERY_AUTOMATION=ON >/dev/null

test-build: test-configure
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: test-build
	@cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
