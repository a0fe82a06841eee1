# make run  - install what is missing, build the server, start it in console mode on the sample configuration
# make test - install what is missing, build, run every test
# make bench - build and run the relay and login benchmarks (a few minutes, loopback only); with
#              BASELINE=path/to/an/earlier/orvexserver the login figures of that build come first
BUILD ?= build
JOBS ?= $(shell nproc)
RUNDIR := $(abspath $(BUILD))/run

.PHONY: all deps build run test bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the server and the voice kit library it loads: the tests and benchmarks are not built here.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvexserver voicekit
	@mkdir -p "$(RUNDIR)/conf" "$(RUNDIR)/log"
	@cp -n config/orvexserver_default.conf "$(RUNDIR)/conf/orvexserver_default.conf" 2>/dev/null || true
	"$(BUILD)/orvexserver" -c -C "$(RUNDIR)/conf" -l "$(RUNDIR)/log" -p "$(RUNDIR)/orvexserver.pid"

# The tests that work run one per core (JOBS), those that mostly wait side by side beside them: see
# scripts/run-tests.sh and the list of waiting tests in tests/CMakeLists.txt.
test: build
	ORVEX_TEST_CORES=$(JOBS) ./scripts/run-tests.sh $(BUILD) --output-on-failure

bench: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DORVEX_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target orvexserver orvex_relay_bench orvex_login_bench
	$(BUILD)/bench/orvex_relay_bench
	$(BUILD)/bench/orvex_login_bench $(if $(BASELINE),--baseline $(BASELINE))

clean:
	rm -rf $(BUILD)
