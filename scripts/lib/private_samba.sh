# private_smbd_conf DIR INTERFACES INCLUDE: writes DIR/smb.conf for an smbd that
# keeps everything (pid, locks, state, cache, passwords, log) under DIR, listens
# only on INTERFACES and loads the shares from INCLUDE (the box's include file).
# The tests that run shelvar-router against a real smbd all use this one.
private_smbd_conf() {
  local s=$1 interfaces=$2 include=$3
  mkdir -p "$s"/{pid,lock,state,cache,private,log}
  cat >"$s/smb.conf" <<CONF
[global]
server role = standalone server
pid directory = $s/pid
lock directory = $s/lock
state directory = $s/state
cache directory = $s/cache
private dir = $s/private
log file = $s/log/smbd.log
passdb backend = tdbsam:$s/private/passdb.tdb
interfaces = $interfaces
bind interfaces only = yes
disable netbios = yes
load printers = no
printcap name = /dev/null
include = $include
CONF
}
