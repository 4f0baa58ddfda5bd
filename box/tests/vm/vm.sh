# The box in QEMU, from the host's side: sourced by the vm_ scenarios.
#
#   vm_start DIR BOX NETNS ADDR/N GATEWAY   boots BOX (a folder build-image made)
#                                          on a copy-on-write disk under DIR, its
#                                          NIC a tap on br0 of NETNS
#   vm_run SECONDS <<<SCRIPT                the script in the box as root
#   vm_qmp JSON...                          QEMU's monitor
#   vm_stop                                 QEMU ends, the tap goes
#
# The serial console goes to DIR/serial.log. TCG unless VM_ACCEL=kvm: a KVM
# guest has been seen to hang at its boot loader on these machines.

VM_DIR_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VM_ACCEL=${VM_ACCEL:-tcg}

vm_start() {
  VM_DIR=$1 VM_BOX=$2 VM_NETNS=$3
  local addr=$4 gateway=$5
  local accel=(-accel tcg,thread=multi)
  [ "$VM_ACCEL" = kvm ] && accel=(-accel kvm -cpu host)
  mkdir -p "$VM_DIR"
  rm -f "$VM_DIR/disk.qcow2" "$VM_DIR/qmp.sock" "$VM_DIR/agent.sock"
  qemu-img create -q -f qcow2 -F raw -b "$VM_BOX/root.img" "$VM_DIR/disk.qcow2" || return 1
  # A tap left by an interrupted scenario of the same run is replaced.
  ip -n "$VM_NETNS" link del vmtap 2>/dev/null
  ip -n "$VM_NETNS" tuntap add dev vmtap mode tap || return 1
  ip -n "$VM_NETNS" link set vmtap master br0 up || return 1
  VM_TAP=vmtap
  # Only the network namespace is entered: QEMU opens the tap there.
  nsenter --net="/var/run/netns/$VM_NETNS" qemu-system-x86_64 "${accel[@]}" -M pc -m 1024 -smp 2 \
    -display none -monitor none -serial "file:$VM_DIR/serial.log" \
    -qmp "unix:$VM_DIR/qmp.sock,server=on,wait=off" \
    -kernel "$VM_BOX/vmlinuz" -initrd "$VM_BOX/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet systemd.show_status=error fsck.mode=skip net.ifnames=0 shelvar_vm.addr=$addr shelvar_vm.gateway=$gateway" \
    -drive "file=$VM_DIR/disk.qcow2,if=virtio,format=qcow2,cache=unsafe" \
    -netdev tap,id=lan,ifname=vmtap,script=no,downscript=no -device virtio-net-pci,netdev=lan \
    -device qemu-xhci,id=xhci \
    -device virtio-serial-pci -chardev "socket,id=agent,path=$VM_DIR/agent.sock,server=on,wait=off" \
    -device virtserialport,chardev=agent,name=org.shelvar.agent \
    >"$VM_DIR/qemu.out" 2>&1 </dev/null &
  VM_PID=$!
  echo "$VM_PID" >"$VM_DIR/qemu.pid"
}

vm_alive() { [ -n "${VM_PID:-}" ] && kill -0 "$VM_PID" 2>/dev/null; }

# vm_wait_agent SECONDS: the box has booted as far as its agent.
vm_wait_agent() { python3 "$VM_DIR_TOOLS/vmctl.py" ping "$VM_DIR/agent.sock" "$1" 2>>"$VM_DIR/vmctl.log"; }

vm_run() { python3 "$VM_DIR_TOOLS/vmctl.py" run "$VM_DIR/agent.sock" "$1"; }

vm_qmp() { python3 "$VM_DIR_TOOLS/vmctl.py" qmp "$VM_DIR/qmp.sock" "$@"; }

# vm_plug ID IMAGE: a USB stick on the xHCI bus, as if pushed into a port.
vm_plug() {
  vm_qmp "{\"execute\": \"blockdev-add\", \"arguments\": {\"node-name\": \"$1\", \"driver\": \"raw\",
      \"file\": {\"driver\": \"file\", \"filename\": \"$2\"}}}" \
    "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"usb-storage\", \"id\": \"usb-$1\",
      \"drive\": \"$1\", \"bus\": \"xhci.0\", \"removable\": true}}"
}

# vm_pull ID: pulled out without warning; the image is let go once QEMU has
# dropped the device (DEVICE_DELETED), so the host may check it.
vm_pull() {
  vm_qmp "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"usb-$1\"}}" >/dev/null || return 1
  local i
  # The node is refused while the device still holds it.
  for i in $(seq 1 100); do
    vm_qmp "{\"execute\": \"blockdev-del\", \"arguments\": {\"node-name\": \"$1\"}}" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

vm_stop() {
  if vm_alive; then
    vm_qmp '{"execute": "quit"}' >/dev/null 2>&1
    local i
    for i in $(seq 1 50); do vm_alive || break; sleep 0.2; done
    vm_alive && kill -9 "$VM_PID" 2>/dev/null
  fi
  [ -n "${VM_TAP:-}" ] && ip -n "$VM_NETNS" link del "$VM_TAP" 2>/dev/null
  VM_PID= VM_TAP=
  return 0
}
