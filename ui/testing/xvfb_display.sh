# Sourced by the tests that need an X display of their own (no window manager).
#   start_xvfb SCREEN DIR   starts Xvfb with that screen (e.g. 1600x1000x24), its files
#                           in DIR; sets xvfb to its pid and exports DISPLAY
# Servers started at the same moment elsewhere may race for a display number: it tries
# three times.
start_xvfb() {
  local screen=$1 dir=$2
  for _ in 1 2 3; do
    : >"$dir/display"
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.err" &
    xvfb=$!
    # A bound on a hang: a loaded machine can take seconds to start it.
    for _ in $(seq 300); do
      [ -s "$dir/display" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$dir/display" ] && break
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    xvfb=""
  done
  if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start: $(cat "$dir/xvfb.err")" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$dir/display")"
}
