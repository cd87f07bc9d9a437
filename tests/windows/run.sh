#!/usr/bin/env bash
# The Windows side of the tests: builds the windows preset (build-win/),
# runs every test program of build-win/tests/bin/tests.txt under Wine, and
# runs the scripted sessions of tests/session/scripts once through our
# Linux library and once through DUVUREVI.DLL under Wine: transcripts and
# the files left behind must be byte-identical.
#
#   tests/windows/run.sh [LINUX_BUILD_DIR]   (default build-test, as ./run test)
#
# Wine runs in a fresh prefix in a temporary folder, with its debug output
# off. Without mingw-w64 or Wine (and not root to install them) it prints
# "skipped: ..." and succeeds.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
LINUX_BUILD=${1:-build-test}
TEST_TIMEOUT=${KEL_WINE_TEST_TIMEOUT:-300}

skip() {
  echo "windows tests skipped: $*"
  exit 0
}

# ---- Tools -------------------------------------------------------------------
WINE=
for w in /usr/lib/wine/wine64 /usr/bin/wine64 "$(command -v wine64 2>/dev/null)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then WINE=$w; break; fi
done
if [ -z "$WINE" ] || ! dpkg -s googletest >/dev/null 2>&1 || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "windows: installing wine64, mingw-w64 and the GoogleTest sources"
    if [ ! -f /tmp/.kel-apt-updated ]; then
      apt-get update -qq && touch /tmp/.kel-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wine64 g++-mingw-w64-x86-64 googletest >/dev/null ||
      skip "wine64, g++-mingw-w64-x86-64 or googletest could not be installed"
    for w in /usr/lib/wine/wine64 /usr/bin/wine64; do
      if [ -x "$w" ]; then WINE=$w; break; fi
    done
    [ -n "$WINE" ] || skip "no wine64 loader after installing wine64"
  else
    skip "wine64, g++-mingw-w64-x86-64 and googletest are needed (run as root to install them)"
  fi
fi

tools/windows/build.sh
case $? in
  0) ;;
  3) skip "the mingw-w64 cross compiler is not available" ;;
  *) echo "windows: the Windows build failed" >&2; exit 1 ;;
esac

# ---- A fresh Wine prefix -----------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kel-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
WINESERVER=$(dirname "$WINE")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || true)
cleanup() {
  [ -n "$WINESERVER" ] && "$WINESERVER" -k >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
if ! timeout 120 "$WINE" cmd /c exit >/dev/null 2>&1; then
  echo "windows: could not start Wine in $WINEPREFIX" >&2
  exit 1
fi

failures=0

# ---- The test programs -------------------------------------------------------
BIN=build-win/tests/bin
while read -r exe; do
  [ -n "$exe" ] || continue
  log=$WORK/${exe%.exe}.log
  start=$(date +%s)
  (cd "$BIN" && timeout "$TEST_TIMEOUT" "$WINE" "$exe" --gtest_brief=1 >"$log" 2>&1)
  rc=$?
  secs=$(( $(date +%s) - start ))
  if [ $rc -eq 0 ]; then
    echo "wine: $exe passed (${secs}s)"
  else
    failures=$((failures + 1))
    [ $rc -eq 124 ] && echo "wine: $exe timed out after ${TEST_TIMEOUT}s" || echo "wine: $exe FAILED (exit $rc)"
    grep -v -E '^\s*$' "$log" | tail -n 60
  fi
done <"$BIN/tests.txt"

# ---- The differential sessions -----------------------------------------------
LINUX_HOST=$LINUX_BUILD/bin/ffd_session
if [ ! -x "$LINUX_HOST" ]; then
  echo "differential sessions skipped: $LINUX_HOST is not built (./run test builds it)"
else
  for script in tests/session/scripts/*.txt; do
    name=$(basename "$script" .txt)
    for side in linux windows; do
      dir=$WORK/sessions/$side/$name
      mkdir -p "$dir"
      : >"$WORK/sessions/$side/$name.out"
      # Each "=== ..." line starts a new process on the same folder.
      awk -v base="$WORK/sessions/$side/$name.part" '
        BEGIN { n = 1 } /^===/ { n++; next } { print > (base n) }' "$script"
      for part in "$WORK/sessions/$side/$name".part*; do
        if [ $side = linux ]; then
          timeout 120 "$LINUX_HOST" "$dir" <"$part" >>"$WORK/sessions/$side/$name.out" 2>&1
        else
          timeout 120 "$WINE" "$BIN/ffd_session.exe" "$dir" <"$part" >>"$WORK/sessions/$side/$name.out" 2>&1
        fi
        echo "  exit $?" >>"$WORK/sessions/$side/$name.out"
      done
    done
    L=$WORK/sessions/linux W=$WORK/sessions/windows
    # "# wine-known: why" marks a session that Wine's own deviation from the
    # platform's documented behaviour changes: it still runs and is
    # compared, a difference is shown but does not fail the run.
    known=$(sed -n 's/^# wine-known: //p' "$script" | head -n1)
    if cmp -s "$L/$name.out" "$W/$name.out" && diff -r "$L/$name" "$W/$name" >/dev/null; then
      echo "session $name: identical ($(ls "$L/$name" | tr '\n' ' '))"
    elif [ -n "$known" ]; then
      echo "session $name: differs as known under Wine: $known"
      diff "$L/$name.out" "$W/$name.out" | head -n 6
    else
      failures=$((failures + 1))
      echo "session $name: DIFFERENT (< linux, > windows)"
      diff "$L/$name.out" "$W/$name.out" | head -n 40
      diff -r "$L/$name" "$W/$name" | head -n 20
      for f in $(cd "$L/$name" && ls); do
        [ -f "$W/$name/$f" ] && ! cmp -s "$L/$name/$f" "$W/$name/$f" &&
          { echo "  $f: first differing bytes (offset, linux, windows; octal)"; cmp -l "$L/$name/$f" "$W/$name/$f" | head -n 8; }
      done
    fi
  done
fi

if [ $failures -ne 0 ]; then
  echo "windows: $failures failed"
  exit 1
fi
echo "windows: all passed"
