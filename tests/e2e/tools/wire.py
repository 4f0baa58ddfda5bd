#!/usr/bin/env python3
"""What an eavesdropper on the home LAN sees and can do, for the end-to-end
tests: run in the bridge's namespace, it reads every frame of the discovery
port that crosses the bridge, and plays recorded datagrams back as they were.

  wire.py capture IFACE OUT
      one line per UDP datagram to or from port 14677 crossing IFACE (a
      bridge port): "SRC:PORT DST:PORT HEX", flushed as it comes, until killed
  wire.py replay IFACE CAPTURE INDEX SRC_MAC DST_MAC [--after-request-from ADDR]
      sends the datagram on line INDEX of CAPTURE (0 first, negative from the
      end) out of IFACE again, addresses and ports as recorded; with
      --after-request-from, right after the next paired request of ADDR (an
      agent takes a reply only while its socket of that cycle is open) and to
      that request's port
"""
import socket
import struct
import sys
import time

PORT = 14677
ETH_P_ALL = 0x0003
PAIRED_MAGIC = b"SHVP"


def frames(iface):
    """Each UDP datagram of the port that crosses IFACE, either way, fragments joined."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    pieces = {}
    while True:
        frame, _ = s.recvfrom(65535)
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        ident, flags = struct.unpack("!HH", ip[4:8])
        more, offset = flags & 0x2000, (flags & 0x1FFF) * 8
        body = ip[ihl:total]
        if more or offset:
            # A 4096-byte datagram crosses a 1500-byte link in three pieces.
            key = (ip[12:16], ip[16:20], ident)
            got = pieces.setdefault(key, {})
            got[offset] = (body, bool(more))
            joined, at = b"", 0
            while at in got:
                joined += got[at][0]
                if not got[at][1]:
                    break
                at += len(got[at][0])
            else:
                continue
            if len(pieces) > 256:
                pieces.clear()
            pieces.pop(key, None)
            body = joined
        if len(body) < 8:
            continue
        sport, dport, length = struct.unpack("!HHH", body[:6])
        if PORT not in (sport, dport):
            continue
        yield (socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport, body[8:length])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame_for(src, sport, dst, dport, payload, dst_mac, src_mac):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return dst_mac + src_mac + b"\x08\x00" + header + udp


def capture(iface, out):
    with open(out, "a") as f:
        for src, sport, dst, dport, payload in frames(iface):
            f.write("%s:%d %s:%d %s\n" % (src, sport, dst, dport, payload.hex()))
            f.flush()


def replay(iface, capture_file, index, src_mac, dst_mac, after_from):
    lines = [l.split() for l in open(capture_file) if l.strip()]
    src, dst, hexdata = lines[index]
    payload = bytes.fromhex(hexdata)
    (src, sport), (dst, dport) = [(a.rsplit(":", 1)[0], int(a.rsplit(":", 1)[1])) for a in (src, dst)]
    if after_from:
        deadline = time.time() + 30
        for fsrc, fsport, _, _, fpayload in frames(iface):
            if fsrc == after_from and fpayload[:4] == PAIRED_MAGIC and len(fpayload) > 5 and fpayload[5] == 3:
                dport = fsport
                break
            if time.time() > deadline:
                print("no paired request from %s within 30 s" % after_from)
                return 1
    # Short datagrams only: what the paired protocol sends fits one frame.
    if len(payload) > 1400:
        print("too long to replay in one frame")
        return 2
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    s.send(frame_for(src, sport, dst, dport, payload, bytes.fromhex(dst_mac.replace(":", "")),
                     bytes.fromhex(src_mac.replace(":", ""))))
    print("replayed %d bytes %s:%d -> %s:%d" % (len(payload), src, sport, dst, dport))
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "capture":
        capture(argv[1], argv[2])
        return 0
    if len(argv) in (6, 8) and argv[0] == "replay":
        after = argv[7] if len(argv) == 8 and argv[6] == "--after-request-from" else None
        return replay(argv[1], argv[2], int(argv[3]), argv[4], argv[5], after)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
