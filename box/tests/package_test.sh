#!/usr/bin/env bash
# Looks into a shelvar-router package as a box would take it:
#   package_test.sh DEB [EMULATOR ARGS...]
# its files, conffile and maintainer scripts; an Architecture, an ELF machine
# and library dependencies of the architecture in its name; the ARMv6 refusal
# of its preinst; the daemon's --version, and its --check of the packaged
# configuration as the install completes it, of a fault in it, and of the
# installed file by default (run under EMULATOR for another architecture).
# Ends with "N passed, M failed".
set -u
deb=$1
shift
emulator=("$@")
passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $(basename "$deb"): $*"; }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then ok; else bad "$what"; fi; }

dir=$(mktemp -d /tmp/shelvar-package-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
arch=$(basename "$deb" .deb)
arch=${arch##*_}
dpkg-deb -R "$deb" "$dir/root" || { echo "0 passed, 1 failed"; exit 1; }
r=$dir/root
field() { sed -n "s/^$1: //p" "$r/DEBIAN/control"; }

doc=usr/share/doc/shelvar-router
for f in usr/sbin/shelvar-router lib/systemd/system/shelvar-router.service etc/shelvar-router/shelvar-router.conf \
  $doc/README.md $doc/copyright DEBIAN/preinst DEBIAN/postinst DEBIAN/prerm DEBIAN/postrm; do
  check "$f is missing" test -s "$r/$f"
done

# The document is the box's own, and every picture it shows is in the package.
check "$doc/README.md is not the box's document" grep -q '^# The box: shelvar-router' "$r/$doc/README.md"
for img in $(sed -n 's/.*!\[[^]]*\](\([^)#]*\)).*/\1/p' "$r/$doc/README.md"); do
  check "$doc/README.md shows $img, which is not in the package" test -s "$r/$doc/$img"
done
# The copyright file in Debian's machine-readable format: its header, then
# paragraphs whose Files each have a Copyright and a License, and every licence
# named has its text.
check "$doc/copyright is not in the machine-readable format" \
  python3 - "$r/$doc/copyright" <<'PY'
import re, sys
paras = [p for p in re.split(r'\n\s*\n', open(sys.argv[1]).read().strip()) if p]
def fields(p):
    out, key = {}, None
    for line in p.split('\n'):
        if line[:1] in ' \t' and key:
            out[key] += '\n' + line.strip()
        else:
            key, _, value = line.partition(':')
            out[key] = value.strip()
    return out
head, body = fields(paras[0]), [fields(p) for p in paras[1:]]
assert head.get('Format') == 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
files = [p for p in body if 'Files' in p]
assert files and files[0]['Files'] == '*'
named = {p['License'].split('\n')[0] for p in files}
texts = {p['License'].split('\n')[0] for p in body if '\n' in p.get('License', '')}
for p in files:
    assert p.get('Copyright') and p.get('License')
assert named <= texts, named - texts
PY
check "the configuration is not a conffile" test "$(cat "$r/DEBIAN/conffiles")" = /etc/shelvar-router/shelvar-router.conf
check "Architecture $(field Architecture) in a package named $arch" test "$(field Architecture)" = "$arch"

# The daemon is built for the package's architecture, and for what that
# architecture promises: armhf is ARMv7 with its floating point in registers.
elf=$(readelf -h -A "$r/usr/sbin/shelvar-router" 2>/dev/null)
case $arch in
  amd64) machine="X86-64" ;;
  arm64) machine="AArch64" ;;
  armhf) machine="ARM" ;;
  *) machine="?" ;;
esac
check "the daemon's ELF machine is not $machine" grep -qE "Machine: +(Advanced Micro Devices )?$machine\$" <<<"$elf"
if [ "$arch" = armhf ]; then
  check "the armhf daemon is not ARMv7" grep -q "Tag_CPU_arch: v7" <<<"$elf"
  check "the armhf daemon does not pass floats in VFP registers" grep -q "Tag_ABI_VFP_args: VFP registers" <<<"$elf"
fi

# Depends names the libraries the daemon links, as packages, and Samba.
depends=$(field Depends)
needed=$(readelf -d "$r/usr/sbin/shelvar-router" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in libc.so.6 libstdc++.so.6 libcrypto.so.3 libblkid.so.1; do
  check "the daemon does not link $lib (it links $needed)" grep -qF " $lib " <<<" $needed"
done
for pkg in libc6 libstdc++6 libssl3 libblkid1 samba; do
  check "Depends lacks $pkg: $depends" grep -qE "(^|, )${pkg//+/\\+}( \(|,|$)" <<<"$depends"
done

# The preinst, with uname saying what each Pi's kernel says.
mkdir -p "$dir/bin"
for machine in armv6l armv7l aarch64 x86_64; do
  printf '#!/bin/sh\necho %s\n' "$machine" >"$dir/bin/uname"
  chmod 755 "$dir/bin/uname"
  PATH=$dir/bin:$PATH sh "$r/DEBIAN/preinst" install >/dev/null 2>"$dir/preinst.err"
  rc=$?
  if [ $machine = armv6l ]; then
    check "preinst installs on an ARMv6 box" test $rc -ne 0
    check "preinst refuses ARMv6 without saying why" grep -q "needs ARMv7 or later" "$dir/preinst.err"
    check "preinst refuses ARMv6 without saying how to clean up" grep -qF "sudo apt autoremove --purge" "$dir/preinst.err"
  else
    check "preinst refuses a $machine box: $(cat "$dir/preinst.err")" test $rc -eq 0
  fi
done

# --check of the packaged configuration as postinst completes it: the box's
# address as interface. The share user and its password file are made at
# install; here root and a file of the test's stand in for them.
if [ "$(id -u)" = 0 ]; then
  (umask 077 && echo "Pw-$RANDOM$RANDOM" >"$dir/password")
  sed "s|^share_user = .*|share_user = root|; s|^share_password_file = .*|share_password_file = $dir/password|" \
    "$r/etc/shelvar-router/shelvar-router.conf" >"$dir/router.conf"
  printf 'interface = 127.0.0.1\nallow_loopback = yes\n' >>"$dir/router.conf"
  out=$("${emulator[@]}" "$r/usr/sbin/shelvar-router" --config "$dir/router.conf" --check 2>&1)
  check "--check of the packaged configuration: $out" test "$out" = "shelvar-router: configuration sound"
  # A fault: named with its line, and a verdict that is no "not started".
  sed -i 's|^mount_root = .*|mount_root = /nonexistent/shelvar|' "$dir/router.conf"
  out=$("${emulator[@]}" "$r/usr/sbin/shelvar-router" --config "$dir/router.conf" --check 2>&1)
  check "--check exited 0 on a fault" test $? = 2
  check "--check did not name mount_root's line: $out" grep -qE "^shelvar-router: $dir/router.conf:[0-9]+: mount_root: /nonexistent/shelvar cannot be made" <<<"$out"
  check "--check of a fault ends as a start would: $out" test "$(tail -1 <<<"$out")" = "shelvar-router: $dir/router.conf needs the changes above"
else
  echo "skip: --check of the packaged configuration needs root (its password file is root's)"
fi
# The daemon says its version, and --check without --config is the installed file's.
out=$("${emulator[@]}" "$r/usr/sbin/shelvar-router" --version 2>&1)
check "--version: $out" test "$out" = "shelvar-router $(field Version)"
out=$("${emulator[@]}" "$r/usr/sbin/shelvar-router" --check 2>&1)
if [ -e /etc/shelvar-router/shelvar-router.conf ]; then
  echo "skip: --check without --config (this machine has the package's configuration installed)"
else
  check "--check without --config did not look for the installed file: $out" \
    grep -qF "/etc/shelvar-router/shelvar-router.conf: No such file or directory" <<<"$out"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
