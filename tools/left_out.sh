#!/usr/bin/env bash
# What a test run left out, from the logs ctest keeps of every test's
# output (Testing/Temporary/LastTest.log of each build folder named):
#   - each check that waits for a mend (KEL_RUN_PENDING), by name and reason:
#     the GoogleTest cases skipped "waits for the mend of ..." and the fuzz
#     replays' "check left out until its mend lands: ...";
#   - the number of cases run and skipped in each folder, and the skips by
#     reason.
#   tools/left_out.sh BUILD_DIR...
set -uo pipefail

for dir in "$@"; do
  log=$dir/Testing/Temporary/LastTest.log
  if [ ! -f "$log" ]; then
    echo "left out: $dir has no ctest log"
    continue
  fi
  # Programs under Wine end their lines with CR.
  tr -d '\r' <"$log" | awk -v dir="$dir" '
    /^\[ RUN      \] / { name = $4; next }
    /: Skipped$/ { getline why; if (why == "") why = "(no reason given)"; reason[name] = why; next }
    /^\[       OK \] / { ran++; next }
    /^\[  FAILED  \] [^ ]+ \(/ { ran++; next }
    /^\[  SKIPPED \] [^ ]+ \(/ {
      skipped++
      why = ($4 in reason) ? reason[$4] : "(no reason given)"
      if (why ~ /^waits for the mend of /) {
        sub(/^waits for the mend of /, "", why)
        pending[++np] = $4 ": " why
      } else {
        by[why]++
      }
      next
    }
    /^fuzz: check left out until its mend lands: / {
      sub(/^fuzz: check left out until its mend lands: /, "")
      if (!($0 in fuzz)) { fuzz[$0] = 1; pending[++np] = "fuzz replay: " $0 }
    }
    END {
      printf "%s: %d cases run, %d skipped\n", dir, ran, skipped
      for (w in by) printf "  skipped %d: %s\n", by[w], w | "sort -k2,2nr -s"
      close("sort -k2,2nr -s")
      if (np == 0) printf "  no check waits for a mend\n"
      for (i = 1; i <= np; i++) printf "  left out until its mend lands (KEL_RUN_PENDING=1 runs it): %s\n", pending[i]
    }'
done
