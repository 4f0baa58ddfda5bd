#!/usr/bin/env bash
# The commands that README.md and docs/ give a user, run from a fresh clone of
# HEAD as a newcomer would run them:
#   tests/docs/run.sh      (root: the install is simulated with apt-get, and the
#                           packaged configuration's password file is root's)
# - every relative link and picture of README.md and docs/*.md leads to a file
#   of the clone, every #anchor to a heading;
# - the box's build and install lines of the README: scripts/package-router in
#   the clone, then the install line as it stands with `apt install` made
#   `apt-get install --simulate` (a real install would change this machine),
#   beside a package of another architecture, as after `--arch all`;
# - the README's `shelvar-router --check` line on the package's daemon and
#   configuration, completed as the install completes it;
# - `--help` of shelvar-router, the router emulator and scripts/bench, and that
#   each option the documents give them is in it. The emulator is the one the
#   native build of this tree made (not about building: not built again).
# Ends with "N passed, M failed".
set -u
cd "$(dirname "$0")/../.."
root=$(pwd)
passed=0 failed=0 skipped=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "skip: $*"; }
finish() {
  [ "$skipped" -gt 0 ] && echo "$skipped skipped"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

work=$(mktemp -d /tmp/shelvar-docs-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
git clone -q "$root" "$clone" || { bad "git clone of $root"; finish; }
echo "a fresh clone of $(git -C "$clone" log -1 --format='%h %s')"
docs=(README.md $(cd "$clone" && ls docs/*.md))

# Links and pictures.
out=$(python3 tests/docs/links.py "$clone" "${docs[@]}")
grep '^FAIL' <<<"$out"
line=$(tail -1 <<<"$out")
if [[ $line =~ ^links:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=$((passed + BASH_REMATCH[1])) failed=$((failed + BASH_REMATCH[2]))
else
  bad "the link check did not end with its counts: $line"
fi

# readme_line REGEX: the first line of a code block of the README that matches,
# its comment taken off.
readme_line() { grep -m1 -E "$1" "$clone/README.md" | sed 's/[[:space:]]*#.*$//'; }

# The box: built as the README says, in the clone.
build_line=$(readme_line '^scripts/package-router([[:space:]]+#|$)')
install_line=$(readme_line '^sudo apt install \./build/package/')
check_line=$(readme_line '^sudo shelvar-router --check')
[ -n "$build_line" ] && ok || bad "README.md has no line \"scripts/package-router\" to build the box's package"
[ -n "$install_line" ] && ok || bad "README.md has no install line \"sudo apt install ./build/package/...\""
[ -n "$check_line" ] && ok || bad "README.md has no line \"sudo shelvar-router --check ...\""
if [ "$(id -u)" != 0 ]; then
  skip "the package's install and --check need root"
  finish
fi
[ -n "$build_line" ] || finish
start=$SECONDS
deb=$(cd "$clone" && eval "$build_line" 2>"$work/package.log" | tail -1)
if [ ! -s "$deb" ]; then
  bad "\"$build_line\" in a fresh clone made no package:"; tail -20 "$work/package.log"
  finish
fi
ok
echo "$build_line: $(basename "$deb") in $((SECONDS - start)) s"
native=$(dpkg --print-architecture)
case $native in amd64) other=arm64 ;; *) other=amd64 ;; esac

if [ -n "$install_line" ]; then
  # A package of another architecture beside it, as --arch all leaves.
  mkdir -p "$work/other/DEBIAN"
  version=$(dpkg-deb -f "$deb" Version)
  printf 'Package: shelvar-router\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@localhost>\nDescription: test\n' \
    "$version" "$other" >"$work/other/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$work/other" "$clone/build/package/shelvar-router_${version}_$other.deb" >/dev/null
  simulate() { (cd "$clone" && eval "${1/#sudo apt install/apt-get install --simulate}") >"$work/apt.log" 2>&1; }
  # The fixture bites: the line the README had before names both packages.
  if simulate 'sudo apt install ./build/package/shelvar-router_*.deb'; then
    bad "apt-get takes packages of two architectures at once: the test cannot tell a wrong install line"
  else
    ok
  fi
  if simulate "$install_line" && grep -q "^Inst shelvar-router .*\[$native\]" "$work/apt.log"; then
    ok
    echo "$install_line: apt-get --simulate installs $(grep -c '^Inst ' "$work/apt.log") packages"
  else
    bad "\"$install_line\" does not install this machine's package (apt-get --simulate):"; tail -15 "$work/apt.log"
  fi
fi

# --check as the README gives it, on the package's daemon and configuration as
# the install completes them (the share user and password, the box's address).
pkg=$work/pkg
dpkg-deb -x "$deb" "$pkg"
daemon=$pkg/usr/sbin/shelvar-router
if [ -n "$check_line" ]; then
  (umask 077 && echo "Pw-$RANDOM$RANDOM" >"$work/password")
  sed "s|^share_user = .*|share_user = root|; s|^share_password_file = .*|share_password_file = $work/password|" \
    "$pkg/etc/shelvar-router/shelvar-router.conf" >"$work/router.conf"
  printf 'interface = 127.0.0.1\nallow_loopback = yes\n' >>"$work/router.conf"
  cmd=${check_line#sudo }
  cmd=${cmd/#shelvar-router/$daemon}
  cmd=${cmd//\/etc\/shelvar-router\/shelvar-router.conf/$work/router.conf}
  if out=$(eval "$cmd" 2>&1); then ok; else bad "\"$check_line\" on the packaged configuration: $out"; fi
fi

# help_covers NAME HELP-COMMAND...: the command prints its help, and every
# option that a code line or span of the documents gives NAME is in it.
help_covers() {
  local name=$1 help opt
  shift
  if ! help=$("$@" 2>&1); then bad "$name --help fails: $(head -3 <<<"$help")"; return; fi
  ok
  for opt in $(cd "$clone" && grep -ohE "(^|\`)(sudo )?$name( [^\`]*)?" "${docs[@]}" |
    grep -oE "(^| )--[a-z][a-z-]*" | sort -u); do
    if grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" <<<"$help"; then ok; else bad "$name: the documents give $opt, its --help does not"; fi
  done
}
help_covers shelvar-router "$daemon" --help
emulator=$root/build/native/bin/router_emulator
if [ -x "$emulator" ]; then
  help_covers router_emulator "$emulator" --help
else
  skip "router_emulator --help: build/native/bin/router_emulator is not built (cmake --build --preset native)"
fi
help_covers scripts/bench bash "$clone/scripts/bench" --help
finish
