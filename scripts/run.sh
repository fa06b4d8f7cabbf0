#!/usr/bin/env bash
# The main job: set up, build, and run `veln-client fetch` with the settings exported in the
# environment (VELN_CONTROL_URL, VELN_IDENTITY_ID, VELN_IDENTITY_SECRET, VELN_SIGNING_PUBKEY, ...).
# Usage: scripts/run.sh [command word, default fetch]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
exec build/release/src/main/veln-client "${1:-fetch}"
