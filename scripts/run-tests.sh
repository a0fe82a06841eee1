#!/usr/bin/env bash
# Runs the tests of a build folder through ctest in two pools, each test in the pool tests/CMakeLists.txt
# gives it (resource "cpus" or "waits"):
#   cpus  - one slot per core (ORVEX_TEST_CORES, default nproc): every test that works, one per core,
#           as a plain `ctest -j <cores>` runs them;
#   waits - ORVEX_WAITING_SLOTS slots (default 16): the tests listed as waiting out real timers, which
#           run side by side and beside those on the cores, since they hardly use a core.
# Usage: scripts/run-tests.sh BUILD_DIR [ctest arguments...]   e.g. scripts/run-tests.sh build -R Relay
# Without this script (a plain ctest) the pools are ignored and -j alone decides.
set -euo pipefail
build="$1"
shift
cores="${ORVEX_TEST_CORES:-$(nproc)}"
waits="${ORVEX_WAITING_SLOTS:-16}"
spec="$(cd "$build" && pwd)/ctest-pools.json"
cat >"$spec" <<EOF
{
  "version": { "major": 1, "minor": 0 },
  "local": [ { "cpus": [ { "id": "0", "slots": $cores } ], "waits": [ { "id": "0", "slots": $waits } ] } ]
}
EOF
cd "$build"
exec ctest --resource-spec-file "$spec" -j "$((cores + waits))" "$@"
