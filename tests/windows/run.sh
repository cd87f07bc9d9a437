#!/usr/bin/env bash
# The Windows side of the tests: builds the windows preset (build-win/),
# runs its test programs under Wine through ctest (each a test with its own
# timeout; a build folder without them fails the run), and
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
JOBS=$(nproc 2>/dev/null || echo 2)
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

# The build's own output goes to a log, shown when it fails.
BUILD_LOG=$(mktemp "${TMPDIR:-/tmp}/kel-win-build-XXXXXX.log")
echo "windows: building (build-win)..."
KEL_WINE=$WINE tools/windows/build.sh >"$BUILD_LOG" 2>&1
rc=$?
case $rc in
  0) rm -f "$BUILD_LOG" ;;
  3) rm -f "$BUILD_LOG"; skip "the mingw-w64 cross compiler is not available" ;;
  *)
    tail -n 60 "$BUILD_LOG" >&2
    echo "windows: the Windows build failed (full log: $BUILD_LOG)" >&2
    exit 1
    ;;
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
# What the programs run here put in the temporary folder stays in ours, and
# so does the Wine server's folder with its socket ($TMPDIR/wine-*/server-*):
# both go with the work folder.
mkdir -p "$WORK/tmp"
export TMPDIR=$WORK/tmp
if ! timeout 120 "$WINE" cmd /c exit >/dev/null 2>&1; then
  echo "windows: could not start Wine in $WINEPREFIX" >&2
  exit 1
fi

failures=0

# Compares what one script left on either side: the transcripts and the
# folders of files, byte for byte. "# wine-known: why" in the script marks
# one that Wine's own deviation from the platform's documented behaviour
# changes: a difference is shown but does not fail the run.
compare_sides() { # kind name script linux.out windows.out linux-dir windows-dir
  local kind=$1 name=$2 script=$3 lout=$4 wout=$5 ldir=$6 wdir=$7 known f
  known=$(sed -n 's/^# wine-known: //p' "$script" | head -n1)
  if cmp -s "$lout" "$wout" && diff -r "$ldir" "$wdir" >/dev/null; then
    echo "$kind $name: identical ($(ls "$ldir" | tr '\n' ' '))"
  elif [ -n "$known" ]; then
    echo "$kind $name: differs as known under Wine: $known"
    diff -a "$lout" "$wout" | head -n 6
  else
    failures=$((failures + 1))
    echo "$kind $name: DIFFERENT (< linux, > windows)"
    diff -a "$lout" "$wout" | head -n 40
    diff -r "$ldir" "$wdir" | head -n 20
    for f in $(cd "$ldir" && ls); do
      [ -f "$wdir/$f" ] && ! cmp -s "$ldir/$f" "$wdir/$f" &&
        { echo "  $f: first differing bytes (offset, linux, windows; octal)"; cmp -l "$ldir/$f" "$wdir/$f" | head -n 8; }
    done
  fi
}


# ---- The test programs -------------------------------------------------------
BIN=build-win/tests/bin
# ctest names each program with its time; one that is missing from the
# build folder, or a build folder with none, fails the run.
echo "windows: the test programs under Wine (ctest in build-win)..."
if ! ctest --test-dir build-win --no-tests=error --timeout "$TEST_TIMEOUT" -j "$JOBS" --output-on-failure; then
  failures=$((failures + 1))
fi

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
    compare_sides session "$name" "$script" "$L/$name.out" "$W/$name.out" "$L/$name" "$W/$name"
  done
fi

# ---- The differential kelwav sequences -----------------------------------------
# Each sequence of tests/session/kelwav runs once through the Linux kelwav
# and once through kelwav.exe under Wine, in a fresh folder each (see the
# README there). The transcripts must match once the folders' own paths are
# written alike; the files left behind must match byte for byte.
LINUX_KELWAV=$LINUX_BUILD/bin/kelwav
WIN_KELWAV=build-win/bin/kelwav.exe
# The folder's and the temporary folder's paths as either side prints them,
# in the Linux form or the platform's (Z: is Wine's drive for /), become
# <DIR> and <TMP>, with "/" between the names behind them; the unique part
# of the tool's temporary folders becomes "*".
sed_literal() { sed 's/[][\\/.*^$#]/\\&/g' <<<"$1"; }
normalise_paths() { # dir tmp < transcript
  local d t
  d=$(sed_literal "$1") t=$(sed_literal "$2")
  sed -e "s#$(sed_literal "Z:$(tr '/' '\\' <<<"$1")")#<DIR>#g" -e "s#$d#<DIR>#g" \
      -e "s#$(sed_literal "Z:$(tr '/' '\\' <<<"$2")")#<TMP>#g" -e "s#$t#<TMP>#g" \
      -e ':a' -e 's#\(<DIR>\|<TMP>\)\([^ \\]*\)\\#\1\2/#' -e 'ta' \
      -e 's#kelwav-\(view\|tmp\)-[A-Za-z0-9]*#kelwav-\1-*#g'
}
if [ ! -x "$LINUX_KELWAV" ] || [ ! -f "$WIN_KELWAV" ]; then
  echo "kelwav sequences skipped: $LINUX_KELWAV or $WIN_KELWAV is not built"
else
  for script in tests/session/kelwav/*.txt; do
    name=$(basename "$script" .txt)
    for side in linux windows windows-again; do
      # A Windows program that loses its connection to the Wine server
      # ("wine client error", Wine's own, now and then in a short program's
      # exit) says nothing of kelwav: that side runs once more, afresh.
      if [ $side = windows-again ]; then
        grep -q '^wine client error' "$WORK/kelwav/windows/$name.raw" || continue
        echo "kelwav $name: a Windows program lost its Wine server connection; the Windows side runs again"
        rm -rf "$WORK/kelwav/windows/$name".*
        side=windows
      fi
      base=$WORK/kelwav/$side/$name
      dir=$base.d tmp=$base.tmp
      mkdir -p "$dir" "$tmp"
      : >"$base.raw"
      awk -v base="$base.part" '
        /^=== / { n++; sub(/^=== /, ""); print > (base n ".args"); printf "" > (base n ".in"); next }
        n { print > (base n ".in") }' "$script"
      for n in $(ls "$base".part*.args | sed 's/.*\.part\([0-9]*\)\.args$/\1/' | sort -n); do
        read -r -a args <"$base.part$n.args"
        input=$base.part$n.in
        if [ ${#args[@]} -ge 2 ] && [ "${args[-2]}" = "<" ]; then
          input=$dir/${args[-1]}
          args=("${args[@]:0:${#args[@]}-2}")
        fi
        echo "\$ kelwav ${args[*]}" >>"$base.raw"
        if [ $side = linux ]; then
          (cd "$dir" && TMPDIR=$tmp timeout 120 "$ROOT/$LINUX_KELWAV" "${args[@]}" <"$input" >>"$base.raw" 2>&1)
        else
          (cd "$dir" && TMP=$tmp TEMP=$tmp timeout 120 "$WINE" "$ROOT/$WIN_KELWAV" "${args[@]}" <"$input" >>"$base.raw" 2>&1)
        fi
        echo "  exit $?" >>"$base.raw"
      done
      normalise_paths "$dir" "$tmp" <"$base.raw" >"$base.out"
    done
    L=$WORK/kelwav/linux/$name W=$WORK/kelwav/windows/$name
    compare_sides kelwav "$name" "$script" "$L.out" "$W.out" "$L.d" "$W.d"
  done
fi

if [ $failures -ne 0 ]; then
  echo "windows: $failures failed"
  exit 1
fi
echo "windows: all passed"
