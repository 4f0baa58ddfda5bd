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

# loop_box_conf DIR KEY USER NAME [LINE...]: DIR/router.conf for a
# shelvar-router called NAME that serves 127.0.0.1 (the PCs are played on the
# box itself, in a network namespace of the test's) with the root tests' and
# benchmarks' layout under DIR (the smbd above in
# DIR/samba, sticks as images in DIR/sticks, the password in DIR/private),
# then each LINE as it stands.
loop_box_conf() {
  local dir=$1 key=$2 user=$3 name=$4
  shift 4
  {
    cat <<CONF
interface = 127.0.0.1
allow_loopback = yes
router_name = $name
packet_key = $key
share_user = $user
share_password_file = $dir/private/password
mount_root = $dir/mnt
state_dir = $dir/state
samba_config = $dir/samba/smb.conf
watch_usb = no
watch_loop_dir = $dir/sticks
CONF
    local line
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$dir/router.conf"
}
