#!/usr/bin/env bash
# Holds the crash-safety notes and their citations together. Every rule that
# MCI/KELWAVE/CRASHSAFETY.md numbers ("### (3b) ...") must be cited as
# "rule (3b)" where the driver or the platform layer keeps it (MCI/,
# platform/) and in a test that proves it (tests/, fuzz/); no citation may
# name a number the notes lack or take another form ("rules (3) and (5)",
# "rule 5", "rule (6) in CLOSING.cpp"). The notes' own cross references are
# held to the same forms. Comments are read as text: a citation may run over
# two comment lines.
#
#   tests/crash_rules_check.sh [SOURCE_DIR]   (ctest runs it as crash_rules_check)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2
NOTES=MCI/KELWAVE/CRASHSAFETY.md
if [ ! -f "$NOTES" ]; then
  echo "crash rules: $NOTES is missing"
  exit 1
fi

ids=$(sed -n 's/^### (\([0-9][0-9]*[a-z]\{0,1\}\)) .*/\1/p' "$NOTES")
if [ -z "$ids" ]; then
  echo "crash rules: $NOTES numbers no rule"
  exit 1
fi

mapfile -t files < <(
  echo "$NOTES"
  [ -f README.md ] && echo README.md
  find MCI platform tools tests fuzz include interfaces trace bench examples -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort
)

awk -v ids="$ids" -v notes="$NOTES" '
BEGIN {
  n = split(ids, list, "\n")
  for (i = 1; i <= n; ++i) {
    if (list[i] in known) { printf "crash rules: %s numbers rule (%s) twice\n", notes, list[i]; bad = 1 }
    known[list[i]] = 1
  }
}
# Each file becomes one text: lines without their indentation and comment
# leaders, joined by single spaces; start[] maps offsets back to lines.
FNR == 1 && NR > 1 { scan() }
FNR == 1 { file = FILENAME; text = ""; lines = 0 }
{
  line = $0
  sub(/^[ \t]+/, "", line)
  sub(/^(\/\/+|\/\*+|\*+\/?)[ \t]*/, "", line)
  if (file == notes || file == "README.md") gsub(/`[^`]*`/, "", line)  # examples, not citations
  start[++lines] = length(text) + 1
  text = text line " "
}
END {
  if (NR > 0) scan()
  for (i = 1; i <= n; ++i) {
    if (!(list[i] in code)) missing_code = missing_code " " list[i]
    if (!(list[i] in test)) missing_test = missing_test " " list[i]
  }
  if (missing_code != "") { print "crash rules: not cited in MCI/ or platform/:" missing_code; bad = 1 }
  if (missing_test != "") { print "crash rules: not cited in tests/ or fuzz/:" missing_test; bad = 1 }
  if (bad) exit 1
  printf "crash rules: %d rules, each cited in the code and in a test\n", n
}
function line_of(off,   lo, hi, mid) {
  lo = 1; hi = lines
  while (lo < hi) {
    mid = int((lo + hi + 1) / 2)
    if (start[mid] <= off) lo = mid; else hi = mid - 1
  }
  return lo
}
function report(off, what) {
  printf "crash rules: %s:%d: %s\n", file, line_of(off), what
  bad = 1
}
# Whether the character before offset off ends a word.
function word_start(off,   c) {
  if (off <= 1) return 1
  c = substr(text, off - 1, 1)
  return c !~ /[A-Za-z0-9_]/
}
function scan(   rest, base, off, m, id, after) {
  kind = "other"
  if (file ~ /^(MCI|platform)\//) kind = "code"
  if (file ~ /^(tests|fuzz)\//) kind = "test"
  if (file == notes) kind = "notes"
  # Citations: rule (ID), the ID a number with or without its letter.
  rest = text; base = 0
  while (match(rest, /[Rr]ule \([0-9][^)]*\)/)) {
    off = base + RSTART
    m = substr(rest, RSTART, RLENGTH)
    id = substr(m, 7, length(m) - 7)
    after = substr(rest, RSTART + RLENGTH, 60)
    if (word_start(off)) {
      if (!(id in known)) report(off, m " names no rule of the notes")
      else if (after ~ /^ (in|of) (the notes|[A-Za-z0-9_.\/]+\.(cpp|h|md))/)
        report(off, m " says where the notes are: cite it as " m " alone")
      else if (kind == "code") code[id] = 1
      else if (kind == "test") test[id] = 1
    }
    base += RSTART + RLENGTH - 1
    rest = substr(rest, RSTART + RLENGTH)
  }
  # Other forms: rules (3) and (5), rules 1 to 3, rule 5.
  rest = text; base = 0
  while (match(rest, /[Rr]ules? [(0-9][^ ]*/)) {
    off = base + RSTART
    m = substr(rest, RSTART, RLENGTH)
    if (word_start(off) && m !~ /^[Rr]ule \(/)
      report(off, "\"" m "...\" cites in another form: write rule (ID) for each rule")
    base += RSTART + RLENGTH - 1
    rest = substr(rest, RSTART + RLENGTH)
  }
  # A number of the notes without the word: (5) in CLOSING.cpp.
  rest = text; base = 0
  while (match(rest, /\([0-9]+[a-z]?\) (in|of) [A-Za-z0-9_.\/]*(CLOSING\.cpp|CRASHSAFETY\.md)/)) {
    off = base + RSTART
    if (substr(text, off - 5, 5) !~ /[Rr]ule $/)
      report(off, "\"" substr(rest, RSTART, RLENGTH) "\" cites in another form: write rule (ID)")
    base += RSTART + RLENGTH - 1
    rest = substr(rest, RSTART + RLENGTH)
  }
}
' "${files[@]}"
