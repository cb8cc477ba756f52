#!/bin/sh
# Arms and disarms the kill switch with the real nft, inside a throwaway
# network namespace (the host's own firewall is never touched).
#   bench/kill-switch.sh [BUILD_DIR] [benchmark flags...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
cmake --build "$build" --target qorv-ns qorv-hostnet-bench >/dev/null
exec "$build/testing/qorv-ns" "$build/libs/qorv-hostnet/qorv-hostnet-bench" "$@"
