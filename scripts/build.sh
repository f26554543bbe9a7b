#!/bin/bash
# Configures and builds nerlin. Usage: scripts/build.sh [release|asan|tsan]
# The build tree is build/<kind> under the project root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
case "$kind" in
  release) extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    extra=(-DCMAKE_BUILD_TYPE=Debug -DNERLIN_SANITIZE=address -DNERLIN_BUILD_BENCH=OFF) ;;
  tsan)    extra=(-DCMAKE_BUILD_TYPE=Debug -DNERLIN_SANITIZE=thread -DNERLIN_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, asan or tsan)" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DNERLIN_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$root/build/$kind" -- -k 0
