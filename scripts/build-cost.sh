#!/usr/bin/env bash
# The clean-build cost report (see scripts/build_cost.py): make test's configuration built from an empty compiler
# cache in a temporary folder, with compile and link CPU, wall time, object bytes and the costliest units.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
exec python3 scripts/build_cost.py "$@"
