# Sourced by the benchmarks of shelvar-router (idle_cost.sh, busy_bench.sh):
#   bench_box DIR USER KEY NAME [LINE...]
# inside a network namespace of the caller's: multicast on its loopback, the
# share user, a password, a Samba configuration of its own that includes the
# daemon's shares, and DIR/router.conf with loop devices backed by an image
# in DIR/sticks as sticks, and the LINEs.
# shellcheck source=../../scripts/lib/private_samba.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/private_samba.sh"

bench_box() {
  local dir=$1 user=$2 key=$3 name=$4
  shift 4
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || return 1
  useradd -M -r -s /usr/sbin/nologin "$user" || return 1
  mkdir -p "$dir/sticks" "$dir/private"
  (umask 077 && echo "Bench-$RANDOM" >"$dir/private/password")
  private_smbd_conf "$dir/samba" 127.0.0.1/8 "$dir/state/smb-shares.conf"
  loop_box_conf "$dir" "$key" "$user" "$name" "$@"
}
