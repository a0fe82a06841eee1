# make run  - install what is missing, build, start a console-mode server on the sample configuration
# make test - install what is missing, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
RUNDIR := $(abspath $(BUILD))/run

.PHONY: all deps build run test clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(RUNDIR)/conf $(RUNDIR)/log
	@cp -n config/orvexserver_default.conf $(RUNDIR)/conf/orvexserver_default.conf 2>/dev/null || true
	$(BUILD)/orvexserver -c -C $(RUNDIR)/conf -l $(RUNDIR)/log -p $(RUNDIR)/orvexserver.pid

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
