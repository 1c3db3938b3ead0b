# A private wine prefix with the simulated kernel driver vaxtosim.sys installed and running as a
# service: sourced by scripts/wine-e2e and scripts/panel-wine. Each function returns non-zero
# on failure with the reason in $wine_error; the caller decides whether that ends its run.
#
#   wine_setup PREFIX          exports the prefix's environment; finds $wine64 and $wineserver
#   wine_boot LIMIT            creates or updates the prefix and waits until wine is done with it
#   wine_install_driver DRIVER IDLE
#                              starts IDLE in the prefix, then installs and starts DRIVER
#   wine_stop_driver           stops the service (its unload routine removes the devices)
#   wine_stop_server           ends the prefix's wineserver and every program in it
#   wine_tool ARG...           wine64 ARG... ended after $wine_timeout seconds
#
# Two traps of wine's, both handled here: a prefix still shutting down loses what is installed
# into it next (wine_boot waits for its wineserver), and wine ends its service processes, the
# driver's included, as soon as no program runs in the prefix (a program of ours idles there
# first, and the wineserver ends it with everything else).

wine_service=vaxtosim
wine_timeout=${VAXTO_WINE_TIMEOUT:-120}
wine_error=""

# wine64 is not always on PATH; the packages keep it in /usr/lib/wine.
wine_find_tool() {
  if command -v "$1" >/dev/null 2>&1; then
    command -v "$1"
  elif [[ -x /usr/lib/wine/$1 ]]; then
    printf '%s\n' "/usr/lib/wine/$1"
  else
    return 1
  fi
}

wine_setup() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" # a fresh prefix must not look for Mono or Gecko
  unset WINELOADER WINESERVER
  wine64=$(wine_find_tool wine64) || {
    wine_error="wine64 not found (install wine64)"
    return 1
  }
  wineserver=$(wine_find_tool wineserver) || {
    wine_error="wineserver not found (install wine64)"
    return 1
  }
}

wine_stop_server() { "$wineserver" -k >/dev/null 2>&1 || true; }

wine_tool() { timeout "$wine_timeout" "$wine64" "$@"; }

wine_boot() {
  local limit=$1
  mkdir -p "$(dirname "$WINEPREFIX")"
  wine_stop_server
  if ! timeout "$limit" "$wine64" wineboot -i >/dev/null 2>&1; then
    wine_error="wineboot -i in $WINEPREFIX (limit $limit s)"
    return 1
  fi
  timeout "$limit" "$wineserver" -w
}

# The service's state as "sc query" reports it (RUNNING, STOPPED, ...), empty when unknown.
wine_service_state() {
  wine_tool sc query "$wine_service" 2>/dev/null | tr -d '\r' |
    sed -n -E 's/^[[:space:]]*STATE[[:space:]]*:[[:space:]]*[0-9]+[[:space:]]+([A-Z_]+).*/\1/p'
}

# Polls the service's state once a second until it is STATE, at most five times, running
# COMMAND... before each look; the state last seen is left in $wine_state.
wine_await_state() {
  local want=$1 attempt
  shift
  for attempt in 1 2 3 4 5; do
    "$@"
    wine_state=$(wine_service_state)
    [[ $wine_state == "$want" ]] && return 0
    ((attempt < 5)) && sleep 1
  done
  return 1
}

wine_install_driver() {
  local driver=$1 idle=$2 folder="$WINEPREFIX/drive_c/vaxtosim" out
  if [[ ! -f $driver || ! -f $idle ]]; then
    wine_error="$driver or $idle missing"
    return 1
  fi
  if ! mkdir -p "$folder" || ! cp "$driver" "$folder/vaxtosim.sys"; then
    wine_error="cannot copy the driver into $folder"
    return 1
  fi
  "$wine64" "$idle" >/dev/null 2>&1 &
  # A reused prefix still lists the service of the previous run.
  wine_tool sc delete "$wine_service" >/dev/null 2>&1
  if ! out=$(wine_tool sc create "$wine_service" type= kernel start= demand \
    binPath= 'C:\vaxtosim\vaxtosim.sys' 2>&1); then
    wine_error="sc create $wine_service: $(tr -d '\r' <<<"$out" | tail -n 1)"
    return 1
  fi
  # Right after the prefix starts, the service manager may not take the start yet: retried.
  if ! wine_await_state RUNNING wine_tool sc start "$wine_service" >/dev/null 2>&1; then
    wine_error="$wine_service not running after 5 tries (${wine_state:-no state})"
    return 1
  fi
}

wine_stop_driver() {
  wine_tool sc stop "$wine_service" >/dev/null 2>&1
  if ! wine_await_state STOPPED true; then
    wine_error="$wine_service did not stop (${wine_state:-no state})"
    return 1
  fi
}
