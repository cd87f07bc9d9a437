#!/usr/bin/env bash
# Builds the Windows x86-64 libraries (DUVUREVI.DLL, VAZURIV.DLL) and the
# Windows test programs with mingw-w64 into build-win/, then checks the
# export and import tables of the two DLLs.
#   tools/windows/build.sh          install what is missing (as root), build
# KEL_WINE names the Wine loader the test programs run through (ctest).
# Exit status 3: the cross compiler is missing and cannot be installed here.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Every core the process may use (taskset limits them, and nproc follows).
JOBS=$(nproc 2>/dev/null || echo 2)
PACKAGES=(g++-mingw-w64-x86-64 googletest cmake ninja-build)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "windows: installing ${missing[*]}"
    if [ ! -f /tmp/.kel-apt-updated ]; then
      apt-get update -qq && touch /tmp/.kel-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "windows: missing packages (not root, cannot install): ${missing[*]}" >&2
    exit 3
  fi
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "windows: x86_64-w64-mingw32-g++-posix not found" >&2
  exit 3
fi

cmake --preset windows ${KEL_WINE:+-DKEL_WINE="$KEL_WINE"} >/dev/null
cmake --build --preset windows -j "$JOBS"

# The tables the host and the platform's loader see.
fail() { echo "windows: $*" >&2; exit 1; }
D=build-win/bin/DUVUREVI.DLL
V=build-win/bin/VAZURIV.DLL
DUMP_D=$(x86_64-w64-mingw32-objdump -p "$D")
DUMP_V=$(x86_64-w64-mingw32-objdump -p "$V")
exports_of() { # names exported, one a line
  awk '/^\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^\t\[/{print $NF} t&&/^$/{t=0}' <<<"$1"
}
names_d=$(exports_of "$DUMP_D" | sort | tr '\n' ' ')
[ "$names_d" = "DllMain FFD_Function_Table " ] ||
  fail "DUVUREVI.DLL must export DllMain and FFD_Function_Table only: $names_d"
# The seven calls by ordinals 2 to 8 without names, the three optional
# calls (12 to 14) by name.
names_v=$(exports_of "$DUMP_V" | sort | tr '\n' ' ')
[ "$names_v" = "LogActive LogHold LogRelease " ] ||
  fail "VAZURIV.DLL must export by name only LogActive, LogHold and LogRelease: $names_v"
count=$(awk '/^\tExport Address Table[ \t]+[0-9a-fA-F]+$/{print $NF}' <<<"$DUMP_V" | head -n1)
[ $((16#${count:-0})) = 13 ] || fail "VAZURIV.DLL must export ordinals 2 to 14, has $count"
base=$(awk '/^Ordinal Base/{print $NF}' <<<"$DUMP_V" | head -n1)
[ "$base" = 2 ] || fail "VAZURIV.DLL ordinals must start at 2, start at $base"
imports=$(awk '/DLL Name:/{t=($3=="VAZURIV.DLL");next} t&&/^\t[0-9a-f]+\t/{print $2, $3}' <<<"$DUMP_D")
[ "$(awk '{print $1+0}' <<<"$imports" | sort -n | tr '\n' ' ')" = "2 3 4 5 6 7 8 " ] ||
  fail "DUVUREVI.DLL must import VAZURIV.DLL by the ordinals 2 to 8: $imports"
awk '$2!="<none>"{exit 1}' <<<"$imports" || fail "DUVUREVI.DLL imports VAZURIV.DLL by name: $imports"
for dump in "$DUMP_D" "$DUMP_V"; do
  extra=$(awk '/DLL Name:/{print toupper($3)}' <<<"$dump" |
    grep -v -x -E 'KERNEL32.DLL|MSVCRT.DLL|WINMM.DLL|RPCRT4.DLL|ADVAPI32.DLL|VAZURIV.DLL' || true)
  [ -z "$extra" ] || fail "a DLL needs more than the system's libraries: $extra"
done
echo "windows: build-win/bin/DUVUREVI.DLL and VAZURIV.DLL built; export and import tables checked"
