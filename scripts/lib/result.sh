# shellcheck shell=bash
# A stage's result line, "N passed, N failed" on a line of its own: the one form scripts/test
# and scripts/reliability count by (scripts/lib/totals.py; its result_line is the same line for
# the Python scripts). Sourced by every script that closes with one.
#
#   vaxto_result PASSED FAILED   prints the line; succeeds when FAILED is 0, so that a script
#                                ending with it exits non-zero when anything failed
#   vaxto_result_of STATUS       the line of a stage that is one check: "1 passed, 0 failed"
#                                when STATUS is 0, else "0 passed, 1 failed"; returns STATUS

vaxto_result() {
  printf '%d passed, %d failed\n' "$1" "$2"
  [ "$2" -eq 0 ]
}

vaxto_result_of() {
  if [ "$1" -eq 0 ]; then
    vaxto_result 1 0
  else
    vaxto_result 0 1
  fi
  return "$1"
}
