#!/usr/bin/env bash
# Runs the Python tests against the driver and kelwav of a build folder
# (default build-test/). A driver built with ASan needs the sanitizer's
# runtime (and the C++ library it intercepts) loaded before Python starts.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-test}
export DUVUREVI_LIBRARY=$PWD/$build/lib/DUVUREVI.so DUVUREVI_KELWAV=$PWD/$build/bin/kelwav
if nm -D "$DUVUREVI_LIBRARY" 2>/dev/null | grep __asan_init >/dev/null; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  # Python's own allocations live until exit; the driver's leaks are the
  # C++ tests' to find.
  export ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
fi
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
