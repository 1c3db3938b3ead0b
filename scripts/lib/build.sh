# shellcheck shell=bash
# Configures a CMake preset and builds it: sourced by every script that builds. The options a
# script passes (warnings as errors, the build tree, the panel page's modules, ...) are its own:
# this only runs the two steps the same way everywhere and keeps their output where asked.
#
#   vaxto_build [OPTION...] PRESET [CMAKE_ARG...] [-- TARGET...]
#
#   CMAKE_ARG...        passed to the configure step, e.g. -DVAXTO_WERROR=ON
#   TARGET...           what is built (default: everything)
#   -B DIR              the build tree (default: the preset's own, built with --preset)
#   -j N                the build's parallel jobs
#   --log FILE          both steps' output into FILE, made afresh
#   --logs DIR          configure's output into DIR/configure.log, the build's into
#                       DIR/build.log, each made afresh
#   --quiet-configure   configure's standard output is dropped (its errors still show)
#   --quiet-failure     a failed step shows nothing (default with --log or --logs: the last 30
#                       lines of the logs)
#   --configure-only    configures, does not build
#   --build-only        builds an already configured tree
#
# Returns the failed step's status, 0 when both succeeded.
vaxto_build() {
  local dir="" log="" logs="" quiet_configure=0 quiet_failure=0 configure=1 build=1
  local targets=() jobs=()
  while [ $# -gt 0 ]; do
    case $1 in
      -B) dir=$2 && shift 2 ;;
      -j) jobs=(-j "$2") && shift 2 ;;
      --log) log=$2 && shift 2 ;;
      --logs) logs=$2 && shift 2 ;;
      --quiet-configure) quiet_configure=1 && shift ;;
      --quiet-failure) quiet_failure=1 && shift ;;
      --configure-only) build=0 && shift ;;
      --build-only) configure=0 && shift ;;
      *) break ;;
    esac
  done
  local preset=$1 cmake_args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    cmake_args+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  [ $# -gt 0 ] && targets=(--target "$@")
  local configure_args=(--preset "$preset") build_args=(--preset "$preset")
  if [ -n "$dir" ]; then
    configure_args+=(-B "$dir")
    build_args=("$dir")
  fi
  local configure_log="" build_log="" rc=0
  if [ -n "$log" ]; then
    configure_log=$log
    build_log=$log
    mkdir -p "$(dirname "$log")"
  elif [ -n "$logs" ]; then
    configure_log=$logs/configure.log
    build_log=$logs/build.log
    mkdir -p "$logs"
    rm -f "$build_log" # a configure that fails leaves no earlier build's log to mislead
  fi

  if [ $configure -eq 1 ]; then
    if [ -n "$configure_log" ]; then
      cmake "${configure_args[@]}" "${cmake_args[@]}" >"$configure_log" 2>&1 || rc=$?
    elif [ $quiet_configure -eq 1 ]; then
      cmake "${configure_args[@]}" "${cmake_args[@]}" >/dev/null || rc=$?
    else
      cmake "${configure_args[@]}" "${cmake_args[@]}" || rc=$?
    fi
  fi
  if [ $rc -eq 0 ] && [ $build -eq 1 ]; then
    local build_cmd=(cmake --build "${build_args[@]}" "${jobs[@]}" "${targets[@]}")
    if [ -z "$build_log" ]; then
      "${build_cmd[@]}" || rc=$?
    elif [ "$build_log" = "$configure_log" ] && [ $configure -eq 1 ]; then
      "${build_cmd[@]}" >>"$build_log" 2>&1 || rc=$?
    else
      "${build_cmd[@]}" >"$build_log" 2>&1 || rc=$?
    fi
  fi
  if [ $rc -ne 0 ] && [ $quiet_failure -eq 0 ]; then
    if [ -n "$log" ]; then
      tail -n 30 "$log"
    elif [ -n "$logs" ]; then
      tail -n 30 "$configure_log" "$build_log" 2>/dev/null
    fi
  fi
  return $rc
}
