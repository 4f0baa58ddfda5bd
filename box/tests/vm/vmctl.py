#!/usr/bin/env python3
"""The host's end of the box in QEMU.

  vmctl.py run AGENT_SOCKET SECONDS      runs the bash script on stdin in the box;
                                         its output on stdout, its exit code as ours
  vmctl.py ping AGENT_SOCKET SECONDS     waits until the box's agent answers
  vmctl.py qmp QMP_SOCKET JSON...        QMP commands in turn; each answer printed

Exit 124 when time runs out, 125 when the socket cannot be reached, 1 when
QEMU refuses a command (its error printed).
"""
import base64
import json
import os
import socket
import sys
import time


def connect(path, deadline):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError as error:
            s.close()
            if time.monotonic() > deadline:
                print("vmctl: cannot reach %s: %s" % (path, error), file=sys.stderr)
                sys.exit(125)
            time.sleep(0.2)


def exchange(s, script, deadline):
    """Sends one script; its (exit code, output), or None when time ran out."""
    ident = ("%d-%d" % (os.getpid(), time.monotonic_ns())).encode()
    s.sendall(ident + b" " + base64.b64encode(script.encode()) + b"\n")
    pending = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            print("vmctl: the box's agent went away", file=sys.stderr)
            sys.exit(125)
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            parts = line.split(b" ", 2)
            # An answer to an earlier caller that gave up is not ours.
            if len(parts) == 3 and parts[0] == ident:
                return int(parts[1]), base64.b64decode(parts[2])


def run(path, seconds, script):
    deadline = time.monotonic() + seconds
    answer = exchange(connect(path, deadline), script, deadline)
    if answer is None:
        print("vmctl: no answer from the box within %d s" % seconds, file=sys.stderr)
        return 124
    sys.stdout.buffer.write(answer[1])
    sys.stdout.flush()
    return answer[0]


def ping(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s = connect(path, deadline)
        try:
            if exchange(s, "true", min(deadline, time.monotonic() + 3)) is not None:
                return 0
        finally:
            s.close()
    print("vmctl: the box's agent did not answer within %d s" % seconds, file=sys.stderr)
    return 124


def qmp(path, commands):
    s = connect(path, time.monotonic() + 10)
    s.settimeout(60)
    stream = s.makefile("rw")

    def answer():
        while True:
            line = stream.readline()
            if not line:
                print("vmctl: QMP closed", file=sys.stderr)
                sys.exit(125)
            message = json.loads(line)
            if "event" not in message:
                return message

    json.loads(stream.readline())  # the greeting
    stream.write(json.dumps({"execute": "qmp_capabilities"}) + "\n")
    stream.flush()
    answer()
    for command in commands:
        stream.write(command + "\n")
        stream.flush()
        message = answer()
        print(json.dumps(message))
        if "error" in message:
            return 1
    return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    what, path = sys.argv[1], sys.argv[2]
    if what == "run":
        return run(path, int(sys.argv[3]), sys.stdin.read())
    if what == "ping":
        return ping(path, int(sys.argv[3]))
    if what == "qmp":
        return qmp(path, sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
