# Check bookkeeping shared by the install and package tests: sourced after `work` (a scratch
# folder the caller removes) is set. One "ok: ..." or "FAIL: ..." line per check; finish prints
# "N passed, N failed" and exits non-zero when a check failed.
log=$work/log
passed=0
failed=0
ok() {
  echo "ok: $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL: $1"
  [ -s "$log" ] && sed 's/^/  | /' "$log" | tail -n 25
  failed=$((failed + 1))
}
# check DESCRIPTION COMMAND...: passes when the command succeeds; its output goes to the log.
check() {
  local what=$1
  shift
  if "$@" >"$log" 2>&1; then ok "$what"; else fail "$what"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
# The project's version, from the one file that holds it (CMake reads it too).
version=$(sed -n 's/^__version__ = "\([0-9.]*\)"$/\1/p' "$source_dir/python/vaxto/_version.py")
