#!/usr/bin/env bash
# The package's maintainer scripts as dpkg runs them (install, reinstall,
# upgrade, remove, purge; the whole round twice), as root, on a copy of /etc
# and empty /var/lib and /srv in a mount namespace of their own, with a LAN
# of its own in a network namespace: the machine's own files and services
# are never touched. Checks: the configuration file is never changed, the
# address found at install goes into a file of its own and only on a box
# that does not route, one include line on a line of its own in an smb.conf
# that ends without a newline, taken out again exactly, without systemd the
# admin is told how to start it, and the purge removes the Samba account the
# daemon made and the users the package and the daemon made, and no other.
# Skipped (77) without root or the tools.
#   box/package/debian/scripts_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for the namespaces"; exit 77; }
  for tool in unshare adduser useradd userdel pdbedit smbpasswd testparm ip awk; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)"; exit 77; }
  done
  unshare -m -n true 2>/dev/null || { echo "no mount or network namespaces here"; exit 77; }
  exec timeout 120 unshare -m -n --propagation private "$0" --inside
fi
tmp=$(mktemp -d /tmp/shelvar-scripts-test.XXXXXX)
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT  # the mounts go with the namespace
fail() {
  echo "FAIL: $*"
  echo "--- smb.conf"; cat -A /etc/samba/smb.conf
  echo "--- script output"; cat "$tmp/out"
  exit 1
}

cp -a /etc "$tmp/etc" || exit 1
mkdir -p "$tmp/var-lib/samba/private" "$tmp/srv" "$tmp/run"
mount --bind "$tmp/etc" /etc && mount --bind "$tmp/var-lib" /var/lib && mount --bind "$tmp/srv" /srv || exit 1
# No service of the machine's is started or stopped from in here.
[ -d /run/systemd ] && { mount -t tmpfs none /run/systemd || exit 1; }
mkdir -p /etc/samba
# The admin's smb.conf: its last line has no newline.
mkdir -p /var/lib/samba/{lock,state,cache,pid}
printf '[global]\n   server role = standalone server\n   passdb backend = tdbsam\n   private dir = %s\n   lock directory = %s\n   state directory = %s\n   cache directory = %s\n   pid directory = %s\n\n[family]\n   path = /srv\n   read only = yes' \
  /var/lib/samba/private /var/lib/samba/lock /var/lib/samba/state /var/lib/samba/cache /var/lib/samba/pid >/etc/samba/smb.conf
cp -p /etc/samba/smb.conf "$tmp/smb.conf.orig"

lan() {  # lan ADDRESS FORWARDING
  ip link del lan0 2>/dev/null
  ip link add lan0 type veth peer name lan1 && ip addr add "$1/24" dev lan0 && ip link set lan0 up &&
    ip link set lan1 up && ip route add default via "${1%.*}.1" && sysctl -qw "net.ipv4.ip_forward=$2" ||
    fail "cannot set up the LAN"
}
ip link set lo up

conf=/etc/shelvar-router/shelvar-router.conf
unpack() {  # what dpkg puts in place before postinst: the conffile as shipped
  mkdir -p /etc/shelvar-router
  [ -f "$conf" ] || cp "$here/../shelvar-router.conf" "$conf"
}
run() { "$here/$1" "${@:2}" >>"$tmp/out" 2>&1 || fail "$1 $* exited $?"; }
include_lines() { grep -cxF "include = /var/lib/shelvar-router/smb-shares.conf" /etc/samba/smb.conf; }
installed_state() {  # after each postinst configure
  cmp -s "$conf" "$here/../shelvar-router.conf" || fail "postinst changed the configuration file"
  [ "$(include_lines)" = 1 ] || fail "$(include_lines) include lines"
  head -c "$(stat -c %s "$tmp/smb.conf.orig")" /etc/samba/smb.conf | cmp -s - "$tmp/smb.conf.orig" ||
    fail "the admin's lines were changed"
  testparm -s /etc/samba/smb.conf >"$tmp/testparm" 2>&1 || fail "Samba cannot load smb.conf: $(cat "$tmp/testparm")"
  grep -q '^\[family\]' "$tmp/testparm" || fail "the admin's share is gone"
  [ "$(stat -c %a /etc/shelvar-router/share-password)" = 600 ] || fail "the password file is not 600"
}

for round in 1 2; do
  lan 192.168.50.2 0
  : >"$tmp/out"
  # install, reinstall, upgrade
  unpack; run postinst configure
  [ "$(grep -v '^#' /var/lib/shelvar-router/interface)" = 192.168.50.2 ] || fail "no address found at install"
  grep -q "no systemd here.*" "$tmp/out" && grep -qF "shelvar-router --check" "$tmp/out" ||
    fail "postinst did not say how to start without systemd"
  installed_state
  run prerm upgrade 1.0; unpack; run postinst configure 1.0
  installed_state
  run prerm upgrade 1.0; unpack; run postinst configure 1.0
  installed_state
  [ "$(getent passwd shelvar | cut -d: -f6)" = /nonexistent ] || fail "the share user has a home: $(getent passwd shelvar)"
  # The daemon made its Samba account, and a user for each paired PC as it
  # makes them (a PC of an older daemon with a home under /home, no longer
  # listed); the admin's own user, once the share user, stays.
  (echo pw-$round; echo pw-$round) | smbpasswd -c /etc/samba/smb.conf -s -a shelvar >/dev/null || fail "smbpasswd"
  useradd -r -M -d /nonexistent -s /usr/sbin/nologin shv-0123456789ab || fail "useradd"
  useradd -r -M -s /usr/sbin/nologin shv-aaaaaaaaaaaa || fail "useradd"
  useradd -M -s /usr/sbin/nologin shv-admins-own || fail "useradd"
  printf 'shelvar\nshv-0123456789ab\nshv-admins-own\n' >/var/lib/shelvar-router/samba-accounts
  # remove, twice over
  run prerm remove; run postrm remove
  run postrm remove
  { cat "$tmp/smb.conf.orig"; echo; } | cmp -s - /etc/samba/smb.conf || fail "remove did not restore smb.conf"
  [ -f "$conf" ] || fail "remove took the configuration"
  # purge: dpkg deletes the conffiles first
  rm -f "$conf"; run postrm purge
  run postrm purge
  [ -e /etc/shelvar-router ] || [ -e /var/lib/shelvar-router ] && fail "purge left files"
  pdbedit -s /etc/samba/smb.conf -L 2>/dev/null | grep -q '^shelvar:' && fail "purge left the Samba account"
  for user in shelvar shv-0123456789ab shv-aaaaaaaaaaaa; do
    getent passwd "$user" >/dev/null && fail "purge left the user $user"
  done
  getent group shelvar >/dev/null && fail "purge left the group shelvar"
  getent passwd shv-admins-own >/dev/null || fail "purge took a user the package did not make"
  userdel shv-admins-own

  # A box that routes, or whose default route has a public address: nothing is guessed.
  for box in "192.168.50.2 1" "203.0.113.5 0"; do
    lan $box
    : >"$tmp/out"
    unpack; run postinst configure
    [ -e /var/lib/shelvar-router/interface ] && fail "an address was guessed on a box that routes ($box)"
    grep -q "this box routes.*set interface" "$tmp/out" || fail "the admin was not told to set interface ($box)"
    installed_state
    rm -f "$conf"; run postrm purge
  done
done
echo "maintainer scripts on a copy of /etc: ok"
