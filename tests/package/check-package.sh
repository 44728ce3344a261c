#!/usr/bin/env bash
# Checks the Debian package the way a user meets it:
#   1. lintian finds no errors in it;
#   2. apt-get installs it on this machine;
#   3. the installed copies work from the system folders, in the same host tests
#      as the build tree's copies: LV2 in lilv's tools, jalv and JUCE's hosting
#      classes, VST3 in JUCE's hosting classes, CLAP (when the package has it) in
#      clap-info and our CLAP host; ambertide-render and the standalone run from /usr/bin;
#   4. purging it leaves none of its files behind.
# The package is never left installed: it is purged at the end, whatever failed.
# Needs root, a display with a window manager, and the build folder the package was
# made from (for the host test programs):
#   scripts/with-display tests/package/check-package.sh <ambertide_*.deb> <build folder> [<log folder>]
# Logs, recordings and screenshots go to the log folder (emptied first), or to a
# temporary one that is removed at the end.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deb=$(realpath "${1:?the .deb to check}")
build=$(realpath "${2:?the build folder}")
logs=${3:-}

host_tests=$build/tests/host/ambertide_host_tests_artefacts/Release/ambertide_host_tests
clap_host_tests=$build/tests/host/clap/ambertide_clap_host_tests
clap_info=$(sed -n 's/^AMBERTIDE_CLAP_INFO:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)

lv2_uri="https://velmora.audio/plugins/ambertide"
vst3_bundle=/usr/lib/vst3/Ambertide.vst3
lv2_bundle=/usr/lib/lv2/Ambertide.lv2
clap_file=/usr/lib/clap/Ambertide.clap

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
expect() {  # expect <description> <command...>
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
die() { echo "check-package: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "installing a package needs root"
[ -n "${DISPLAY:-}" ] || die "no display: run under scripts/with-display"
[ -f "$deb" ] || die "usage: $0 <ambertide_*.deb> <build folder> [<log folder>]"
[ -x "$host_tests" ] || die "no host test program in $build (build the target ambertide_host_tests)"
package=$(dpkg-deb --field "$deb" Package)
[ "$package" = ambertide ] || die "$deb is the package '$package', not ambertide"

installed() { dpkg-query -W -f='${db:Status-Status}' ambertide 2>/dev/null | grep -qv '^not-installed$'; }
# A copy installed by someone else is theirs: this check would replace it and then remove it.
installed && die "ambertide is already installed here; remove it first (apt-get purge ambertide)"

# apt-get runs without the display, so that whoever ends the processes on the display
# (scripts/with-display, when interrupted) cannot cut an install or purge short.
# Other apt runs on this machine finish first.
apt_get() { env -u DISPLAY DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }

# The package file, where apt's unprivileged user can read it.
drop=$(mktemp -d /tmp/ambertide-package.XXXXXX)
if [ -n "$logs" ]; then
  mkdir -p "$logs" && rm -rf "${logs:?}"/* && work=$(cd "$logs" && pwd)
else
  work=$drop/logs && mkdir "$work"
fi
standalone_pid=""
cleanup() {
  trap '' INT TERM   # a second interrupt must not stop the purge
  [ -n "$standalone_pid" ] && kill "$standalone_pid" 2>/dev/null
  if installed; then
    echo "check-package: purging the package"
    apt_get purge ambertide > "$work/purge-on-exit.log" 2>&1 \
      || { cat "$work/purge-on-exit.log" >&2; echo "check-package: could not purge ambertide" >&2; }
  fi
  rm -rf "$drop"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

#==============================================================================
echo "== lintian"
# Errors fail the check; warnings are shown.
lintian --allow-root --fail-on error --display-level ">=warning" "$deb" > "$work/lintian.txt" 2>&1
status=$?
sed 's/^/      /' "$work/lintian.txt"
expect "lintian reports no errors" test "$status" = 0

#==============================================================================
echo "== apt-get install"
chmod 755 "$drop"
cp "$deb" "$drop/" && chmod 644 "$drop/$(basename "$deb")"
if ! apt_get install "$drop/$(basename "$deb")" > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  die "apt-get could not install $deb"
fi
pass "installed $(dpkg-query -W -f='${Package} ${Version}' ambertide)"
dpkg -L ambertide > "$work/files.txt"

for path in "$vst3_bundle/Contents/x86_64-linux/Ambertide.so" "$lv2_bundle/manifest.ttl" \
            /usr/bin/ambertide /usr/bin/ambertide-render /usr/share/doc/ambertide/copyright \
            /usr/share/man/man1/ambertide.1.gz /usr/share/man/man1/ambertide-render.1.gz; do
  expect "installed $path" test -e "$path"
done
has_clap=0
grep -qx "$clap_file" "$work/files.txt" && has_clap=1

# A home of its own: nothing in a user's ~/.lv2, ~/.vst3 or ~/.clap can stand in for
# the installed copies, and the standalone's settings go nowhere else.
export HOME=$work/home
mkdir -p "$HOME"

#==============================================================================
echo "== LV2 from $lv2_bundle"
# lilv's default search path, as hosts use it.
(unset LV2_PATH; lv2ls) > "$work/lv2ls.txt" 2>&1
expect "lv2ls lists the plug-in" grep -qx "$lv2_uri" "$work/lv2ls.txt"
(unset LV2_PATH; lv2info "$lv2_uri") > "$work/lv2info.txt" 2>&1
expect "lv2info finds it in the system folder" \
  grep -Eq "^[[:space:]]*Bundle:[[:space:]]*file://$lv2_bundle/\$" "$work/lv2info.txt"

# lv2info, jalv and jalv.gtk3 in depth: buses, parameters, audio, the editor.
"$repo/tests/host/lv2_checks.sh" "$lv2_bundle" "$lv2_uri" "$work/lv2_checks" > "$work/lv2_checks.log" 2>&1
status=$?
sed 's/^/      /' "$work/lv2_checks.log"
expect "the installed LV2 passes the LV2 host checks" test "$status" = 0

#==============================================================================
echo "== VST3 and LV2 in JUCE's hosting classes, from the system folders"
AMBERTIDE_VST3_BUNDLE=$vst3_bundle AMBERTIDE_LV2_BUNDLE=$lv2_bundle \
  "$host_tests" --gtest_brief=1 > "$work/host_tests.log" 2>&1
status=$?
sed 's/^/      /' "$work/host_tests.log" | tail -n 40
expect "the installed VST3 and LV2 pass the hosted-plug-in and editor tests" test "$status" = 0

#==============================================================================
if [ "$has_clap" = 1 ]; then
  echo "== CLAP from $clap_file"
  if [ ! -x "$clap_info" ] || [ ! -x "$clap_host_tests" ]; then
    fail "the package has a CLAP, but $build has no clap-info or CLAP host test program to check it with"
  else
    # clap-info's scan of the standard folders, as hosts do.
    "$clap_info" --list-clap-files > "$work/clap-list.txt" 2>&1
    expect "clap-info finds it in the system folder" grep -qF "\"$clap_file\"" "$work/clap-list.txt"

    "$repo/tests/host/clap/clap_info_checks.py" "$clap_info" "$clap_file" "$work/clap-info.json" \
      > "$work/clap_info_checks.log" 2>&1
    status=$?
    sed 's/^/      /' "$work/clap_info_checks.log" | tail -n 20
    expect "the installed CLAP passes the clap-info checks" test "$status" = 0

    AMBERTIDE_CLAP_PATH=$clap_file "$clap_host_tests" --gtest_brief=1 > "$work/clap_host_tests.log" 2>&1
    status=$?
    sed 's/^/      /' "$work/clap_host_tests.log" | tail -n 20
    expect "the installed CLAP passes our CLAP host tests" test "$status" = 0
  fi
fi

#==============================================================================
echo "== ambertide-render from /usr/bin"
expect "ambertide-render is found on the PATH in /usr/bin" test "$(command -v ambertide-render)" = /usr/bin/ambertide-render
ambertide-render --demo --seed 1 -o "$work/demo.wav" > "$work/render.log" 2>&1
expect "ambertide-render --demo renders" test $? = 0
expect "the demo is 12 s of stereo" \
  test "$(soxi -c "$work/demo.wav" 2>/dev/null) $(soxi -D "$work/demo.wav" 2>/dev/null | cut -d. -f1)" = "2 12"

#==============================================================================
echo "== the standalone from /usr/bin"
# Started by name, found through PATH, as a user starts it. The loader's record
# shows which names the web view opens its libraries by: the versioned ones,
# which a user's machine has without the development packages.
expect "ambertide is found on the PATH in /usr/bin" test "$(command -v ambertide)" = /usr/bin/ambertide
LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld ambertide > "$work/standalone.log" 2>&1 &
standalone_pid=$!
window=""
for _ in $(seq 1 60); do
  window=$(xdotool search --onlyvisible --name "^Ambertide" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 1
done
if [ -z "$window" ]; then
  fail "the standalone showed no window"
  tail -n 20 "$work/standalone.log" | sed 's/^/      /' >&2
else
  colours=0
  for _ in $(seq 1 30); do
    sleep 1
    import -window "$window" "$work/standalone.png" 2>/dev/null || continue
    colours=$(identify -format '%k' "$work/standalone.png" 2>/dev/null || echo 0)
    [ "$colours" -gt 2000 ] && break
  done
  expect "the standalone's window shows the page ($colours colours)" test "$colours" -gt 2000
fi
kill "$standalone_pid" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$standalone_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$standalone_pid" 2>/dev/null
wait "$standalone_pid" 2>/dev/null
standalone_pid=""
loaded=$(cat "$work"/ld.* 2>/dev/null | grep -o 'file=lib[a-z0-9.-]*\.so[.0-9]*' | sort -u)
for library in libwebkit2gtk-4.1 libgtk-3; do
  expect "the web view opens $library.so.0" grep -qx "file=$library.so.0" <<< "$loaded"
  expect "the web view does not need $library.so" bash -c "! grep -qx 'file=$library.so' <<< \"\$0\"" "$loaded"
done

#==============================================================================
echo "== apt-get purge"
if apt_get purge ambertide > "$work/purge.log" 2>&1; then
  pass "purged"
else
  cat "$work/purge.log" >&2
  fail "apt-get purge ambertide failed"
fi
expect "dpkg no longer knows the package" bash -c "! dpkg-query -W -f='\${db:Status-Status}' ambertide 2>/dev/null | grep -qv '^not-installed\$'"
# Its files and its own folders are gone; shared folders (/usr/bin) stay.
left=0
while IFS= read -r path; do
  [ -e "$path" ] || continue
  if [ -d "$path" ] && [[ $path != *mbertide* ]]; then continue; fi
  echo "      left behind: $path" >&2
  left=$((left + 1))
done < "$work/files.txt"
expect "none of its $(wc -l < "$work/files.txt") files and folders are left" test "$left" = 0

echo
if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed${logs:+; logs in $work}" >&2
  exit 1
fi
echo "all package checks passed"
