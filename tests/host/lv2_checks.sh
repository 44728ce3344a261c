#!/usr/bin/env bash
# Runs an LV2 bundle (the one built here, or an installed copy) in hosts we did not write:
#   1. lilv's lv2info: name, maker, buses, no MIDI, the twelve parameters;
#   2. jalv under JACK's dummy driver: a generator's signal goes through the
#      plug-in and comes out unchanged (freeze off, mix 100 %);
#   3. jalv.gtk3: the editor opens, the page renders (screenshot), audio keeps
#      passing while it is open, and the host closes cleanly; a parameter set
#      on jalv's command line (FREEZE) changes what comes out.
# Needs a display with a window manager:
#   scripts/with-display tests/host/lv2_checks.sh <Ambertide.lv2> <plug-in URI> <output folder>
# Everything it starts runs on its own JACK server and is ended before it returns.
set -uo pipefail

# JACK keeps its server registry in /dev/shm, where servers that died leave entries
# behind until it refuses to start any more. As root, run in a private, empty one.
if [ -z "${AMBERTIDE_PRIVATE_SHM:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  export AMBERTIDE_PRIVATE_SHM=1
  exec unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$0" "$@"
fi

bundle=${1:?bundle}
uri=${2:?plug-in URI}
out=${3:?output folder}

bundle=$(cd "$bundle" && pwd)
mkdir -p "$out"
rm -f "$out"/*.wav "$out"/*.png "$out"/*.log "$out"/*.ttl "$out"/ctl

# Only the bundle given: nothing installed elsewhere can stand in for it.
export LV2_PATH=$(dirname "$bundle")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
expect() {  # expect <description> <command...>
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

#==============================================================================
echo "== lv2info"
lv2info "$uri" > "$out/lv2info.txt" 2>&1
lv2info -p "$out/lv2info.ttl" "$uri" > /dev/null 2>&1
field() { sed -n "s/^[[:space:]]*$1:[[:space:]]*//p" "$out/lv2info.txt" | head -n 1; }

expect "name is Ambertide"                  test "$(field Name)" = "Ambertide"
expect "maker is Velmora Audio"             test "$(field Author)" = "Velmora Audio"
expect "maker's email is a mailto: address" test "$(field 'Author Email')" = "mailto:support@velmora.audio"
expect "a plain effect, not an instrument"  test "$(field Class)" = "Plugin"
expect "loaded from the bundle given"       test "$(field Bundle)" = "file://$bundle/"
expect "one editor"                         grep -q "extensions/ui#X11UI" "$out/lv2info.txt"

# lv2info lists a port's types in no fixed order: count the ports that have both.
audio_ports() {
  awk -v dir="lv2core#$1" '
    /^[[:space:]]*Port [0-9]+:/ { if (audio && direction) n++; audio = 0; direction = 0; next }
    /lv2core#AudioPort/ { audio = 1 }
    $0 ~ dir { direction = 1 }
    END { if (audio && direction) n++; print n + 0 }' "$out/lv2info.txt"
}
expect "two audio inputs"  test "$(audio_ports InputPort)" = 2
expect "two audio outputs" test "$(audio_ports OutputPort)" = 2
expect "no MIDI in or out" bash -c "! grep -qi 'midi' '$out/lv2info.ttl'"

for id in FREEZE THRESHOLD MODE DRIFT MIX GRAIN_SIZE GRAIN_COUNT LFO_RATE LFO_DEPTH LFO_SHAPE REVERSE DETUNE; do
  grep -q "<$uri:$id>" "$out/lv2info.ttl" || fail "parameter $id missing"
done
# The URIs listed after patch:readable, up to the end of that statement.
readable=$(awk '/patch#readable/ { on = 1 } on { print } on && /;[[:space:]]*$/ { exit }' "$out/lv2info.ttl" \
           | grep -o "<$uri:[A-Z_]*>" | sort -u | wc -l)
expect "exactly twelve parameters" test "$readable" = 12

#==============================================================================
# A JACK server of our own, on the dummy driver (no sound card, no real-time).
# Synchronous mode: a cycle waits for every client instead of skipping a late
# one, so a busy machine slows the test down but cannot misalign the recording.
server="ambertide_lv2_$$"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
pids=()
jalv_pid=""

# True while the process runs (a finished child waiting to be reaped does not count).
running() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]; }

cleanup() {
  exec 3>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$out/ctl"
}
trap cleanup EXIT

jackd --no-realtime --sync --timeout 5000 -n "$server" -d dummy -r 48000 -p 1024 > "$out/jackd.log" 2>&1 &
pids+=($!)

wait_for() {  # wait_for <seconds> <command...>
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
port_exists() { jack_lsp 2>/dev/null | grep -qx "$1"; }

if ! wait_for 15 jack_lsp; then
  fail "JACK dummy server did not start"; cat "$out/jackd.log" >&2; exit 1
fi

jack_metro -n gen -b 600 -f 440 -A 0.5 -D 60 > "$out/metro.log" 2>&1 &
pids+=($!)
wait_for 10 port_exists gen:600_bpm || fail "signal generator did not start"

# jack_rec connects its ports one after another once it runs, so a cycle or two at the
# start can hold the generator without the outputs connected last: those are skipped.
stat_of() {  # stat_of <file> <remix spec> <field>: one figure from sox's statistics
  sox "$1" -n trim 0.25 remix "$2" stat 2>&1 | sed -n "s/^$3:[[:space:]]*//p"
}
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# Records the generator and the plug-in's two outputs side by side (same JACK
# cycle, so sample-aligned) into <label>.wav and measures them: input RMS,
# output RMS (the quieter side), largest input/output difference (the larger side).
measure() {  # measure <client> <label>: sets input_rms, output_rms, difference
  local client=$1 label=$2 file="$out/$2.wav"
  input_rms=0 output_rms=0 difference=1
  jack_connect gen:600_bpm "$client:audio_in_1" && jack_connect gen:600_bpm "$client:audio_in_2" \
    || { fail "$label: could not connect the generator"; return 1; }
  timeout 20 jack_rec -f "$file" -d 2 -b 32 gen:600_bpm "$client:audio_out_1" "$client:audio_out_2" \
    > "$out/$label.rec.log" 2>&1 || { fail "$label: recording failed"; return 1; }
  jack_disconnect gen:600_bpm "$client:audio_in_1"; jack_disconnect gen:600_bpm "$client:audio_in_2"

  local left right diff_left diff_right
  input_rms=$(stat_of "$file" 1 "RMS[[:space:]]*amplitude")
  left=$(stat_of "$file" 2 "RMS[[:space:]]*amplitude")
  right=$(stat_of "$file" 3 "RMS[[:space:]]*amplitude")
  diff_left=$(stat_of "$file" 1,2v-1 "Maximum[[:space:]]*amplitude")
  diff_right=$(stat_of "$file" 1,3v-1 "Maximum[[:space:]]*amplitude")
  output_rms=$(awk -v l="$left" -v r="$right" 'BEGIN { print (l < r ? l : r) }')
  difference=$(awk -v l="$diff_left" -v r="$diff_right" 'BEGIN { print (l > r ? l : r) }')
  echo "      $label: input RMS $input_rms, output RMS $left / $right, largest difference $diff_left / $diff_right"
  expect "$label: the generator's signal reached the recorder" above "$input_rms" 0.1
}

check_passthrough() {  # check_passthrough <client> <label>
  measure "$1" "$2" || return
  expect "$2: audio comes out of both outputs" above "$output_rms" 0.1
  expect "$2: the output equals the input"     awk -v d="$difference" 'BEGIN { exit !(d + 0 == 0) }'
}

#==============================================================================
echo "== jalv (JACK dummy driver)"
rm -f "$out/ctl"; mkfifo "$out/ctl"
exec 3<> "$out/ctl"    # keeps jalv's command input open until we close it
jalv -n amb "$uri" < "$out/ctl" > "$out/jalv.log" 2>&1 3>&- &
jalv_pid=$!
pids+=("$jalv_pid")

if wait_for 20 port_exists amb:audio_out_2; then
  printf 'controls\n' >&3     # jalv lists the parameters it found (in its log, once it quits)
  check_passthrough amb jalv_passthrough
else
  fail "jalv did not create its ports"
fi

exec 3>&-              # end of input: jalv quits by itself
stopped() { ! running "$1"; }
if wait_for 10 stopped "$jalv_pid"; then
  wait "$jalv_pid"; status=$?
  expect "jalv quits cleanly at the end of its input" test "$status" = 0
else
  fail "jalv did not quit at the end of its input"
fi
for id in FREEZE THRESHOLD MODE DRIFT MIX GRAIN_SIZE GRAIN_COUNT LFO_RATE LFO_DEPTH LFO_SHAPE REVERSE DETUNE; do
  grep -q "ambertide_$id = " "$out/jalv.log" || fail "jalv does not list parameter $id"
done

# Asked to close, jalv.gtk3 ends normally (or by the signal that asked it): a crash while
# the plug-in and its editor are torn down counts as a failure.
close_on_request() {  # close_on_request <pid>
  kill -TERM "$1" 2>/dev/null
  if wait_for 15 stopped "$1"; then
    local status=0
    wait "$1" || status=$?
    expect "jalv.gtk3 closes cleanly on request (exit status $status)" test "$status" = 0 -o "$status" = 143
  else
    fail "jalv.gtk3 did not close on request"
  fi
}

#==============================================================================
echo "== jalv.gtk3 (editor)"
if [ -z "${DISPLAY:-}" ]; then
  fail "no display: run under scripts/with-display"
else
  jalv.gtk3 -n ambui "$uri" > "$out/jalv_gtk3.log" 2>&1 3>&- &
  gui_pid=$!
  pids+=("$gui_pid")

  window=""
  for _ in $(seq 1 40); do
    window=$(xdotool search --onlyvisible --name "^Ambertide" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.5
  done

  if [ -z "$window" ]; then
    fail "jalv.gtk3 showed no window"
  else
    # The page is rendered once the window holds a picture rather than a flat fill.
    shot="$out/jalv_gtk3_editor.png"
    colours=0
    for _ in $(seq 1 30); do
      sleep 1
      import -window "$window" "$shot" 2>/dev/null || continue
      colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
      [ "$colours" -gt 2000 ] && break
    done
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^[[:space:]]*Geometry:[[:space:]]*//p')
    echo "      window $window, $geometry, $colours colours in $shot"
    expect "editor window is at least 550x530" \
      awk -v g="$geometry" 'BEGIN { split(g, s, "x"); exit !(s[1] >= 550 && s[2] >= 530) }'
    expect "the page rendered (a picture, not a blank view)" test "$colours" -gt 2000

    wait_for 10 port_exists ambui:audio_out_2 && check_passthrough ambui jalv_gtk3_passthrough
    expect "jalv.gtk3 still running with the editor open" running "$gui_pid"
  fi

  close_on_request "$gui_pid"

  # A parameter set by the host reaches the plug-in: frozen from the start, with
  # nothing captured yet, the grain cloud has only silence to play.
  echo "== jalv.gtk3 with FREEZE switched on from its command line"
  jalv.gtk3 -n ambfrozen -c ambertide_FREEZE=1 "$uri" > "$out/jalv_gtk3_frozen.log" 2>&1 3>&- &
  frozen_pid=$!
  pids+=("$frozen_pid")
  if wait_for 20 port_exists ambfrozen:audio_out_2 && measure ambfrozen jalv_gtk3_frozen; then
    expect "frozen: the output is no longer the input" above "$difference" 0.1
    expect "frozen: the output falls silent"           awk -v o="$output_rms" 'BEGIN { exit !(o + 0 < 0.001) }'
  else
    fail "jalv.gtk3 with FREEZE on did not run"
  fi
  close_on_request "$frozen_pid"
fi

echo
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; logs and recordings in $out" >&2
  exit 1
fi
echo "all LV2 host checks passed; logs, recordings and the screenshot are in $out"
