#!/usr/bin/env python3
"""The PC's SMB client for the end-to-end tests, outside Wine.

Wine has no file-sharing redirector, so the test network provider hands each
connect to this helper: it asks the real server (smbclient) whether the user
name and password open the share, answers the code Windows gives in the same
case, and on success mounts the share with smbnetfs, with that connect's
credentials only, for the provider to point the drive letter at. A cancel
unmounts it.

    smb_helper.py --port-file FILE --log FILE --work DIR

Listens on 127.0.0.1 (an ephemeral port, written to FILE): run it in the PC's
network namespace with the host's mount namespace (nsenter --net=...), so that
Wine sees the mounts. One request per connection, one line, fields separated
by tabs, each field hex-encoded UTF-8:
    connect LOCAL REMOTE USER PASSWORD  ->  CODE <tab> DIRECTORY
    cancel LOCAL FORCE                  ->  CODE
A request whose fields could not come from a sane router (a host that is not
a dotted IPv4 address, a share name that is not a plain name, a control
character in the user name or password) is refused with 87 before anything is
written. The password lives only in this process and in mode-600 files inside
a mode-700 folder of its own, removed with the mount; the log never holds it.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# NTSTATUS seen by the client -> the Win32 code WNetAddConnection2 returns.
# Windows' SMB provider answers a refused logon with ERROR_INVALID_PASSWORD
# ("net use": system error 86), a host that does not answer on port 445 with
# ERROR_BAD_NETPATH; the rest as RtlNtStatusToDosError maps them.
STATUS_TO_WIN32 = {
    "NT_STATUS_LOGON_FAILURE": 86,         # ERROR_INVALID_PASSWORD
    "NT_STATUS_WRONG_PASSWORD": 86,
    "NT_STATUS_ACCOUNT_DISABLED": 1331,    # ERROR_ACCOUNT_DISABLED
    "NT_STATUS_ACCOUNT_LOCKED_OUT": 1909,  # ERROR_ACCOUNT_LOCKED_OUT
    "NT_STATUS_PASSWORD_EXPIRED": 1330,    # ERROR_PASSWORD_EXPIRED
    "NT_STATUS_ACCESS_DENIED": 5,          # ERROR_ACCESS_DENIED
    "NT_STATUS_BAD_NETWORK_NAME": 67,      # ERROR_BAD_NET_NAME
    "NT_STATUS_BAD_NETWORK_PATH": 53,      # ERROR_BAD_NETPATH
    "NT_STATUS_HOST_UNREACHABLE": 53,
    "NT_STATUS_NETWORK_UNREACHABLE": 53,
    "NT_STATUS_CONNECTION_REFUSED": 53,
    "NT_STATUS_IO_TIMEOUT": 53,
}
ERROR_UNEXP_NET_ERR = 59
ERROR_INVALID_PARAMETER = 87
ERROR_NOT_CONNECTED = 2250
ERROR_OPEN_FILES = 2401


def control_free(text):
    """No C0 or C1 control code and no DEL: the text goes into configuration
    files and the log, one line each."""
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


def dotted_quad(text):
    parts = text.split(".")
    return len(parts) == 4 and all(re.fullmatch(r"[0-9]{1,3}", p) and int(p) <= 255 for p in parts)


def plain_share(text):
    return text not in ("", ".", "..") and control_free(text) and not any(c in '\\/:*?"<>|' for c in text)


def shown(text):
    """A text from the request as the log may show it: control codes escaped,
    so that it stays on its one line and cannot steer a terminal."""
    return "".join("\\x%02x" % ord(c) if not control_free(c) else c for c in text)


def refusal(local, remote, user, password):
    """Why a connect request is refused before anything is written, or None.
    The helper runs as root: every field comes from the router's reply."""
    if not re.fullmatch(r"[A-Za-z]:", local):
        return "local name is not a drive letter"
    m = re.fullmatch(r"\\\\([^\\]+)\\([^\\]+)", remote)
    if not m:
        return "not a \\\\host\\share path"
    host, share = m.groups()
    if not dotted_quad(host):
        return "host is not a dotted IPv4 address"
    if not plain_share(share):
        return "not a plain share name"
    if not control_free(user):
        return "user name holds a control character"
    if not control_free(password):
        return "password holds a control character"
    return None


def to_win32(output):
    """The code for what smbclient printed, and the status it was read from."""
    found = re.findall(r"NT_STATUS_[A-Z_]+", output)
    if not found:
        return ERROR_UNEXP_NET_ERR, "no NT_STATUS in the client's output"
    return STATUS_TO_WIN32.get(found[-1], ERROR_UNEXP_NET_ERR), found[-1]


class Helper:
    def __init__(self, work, log_path):
        self.work = work
        self.log_file = open(log_path, "a", buffering=1)
        self.mounts = {}    # letter -> (folder, smbnetfs process, remote)
        self.leaving = []   # lazily unmounted: (folder, process), gone when the process ends

    def log(self, text):
        self.log_file.write("t=%d %s\n" % (int(time.monotonic() * 1000), text))

    def private_folder(self, host, user, password):
        folder = tempfile.mkdtemp(prefix="conn.", dir=self.work)  # mode 700
        smb = os.path.join(folder, ".smb")
        os.mkdir(smb, 0o700)

        def write(name, text):
            fd = os.open(os.path.join(smb, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text)
        quote = lambda s: s.replace("\\", "\\\\").replace('"', '\\"')
        write("smb.conf", "")
        write("smbnetfs.conf", 'include "smbnetfs.auth"\nhost %s visible=true\n' % host)
        write("smbnetfs.auth", 'auth "%s" "%s" "%s"\n' % (quote(host), quote(user), quote(password)))
        write("auth", "username = %s\npassword = %s\n" % (user, password))
        os.mkdir(os.path.join(folder, "mnt"), 0o700)
        return folder

    def check(self, folder, host, share):
        """Asks the server; (code, status text)."""
        try:
            run = subprocess.run(
                ["smbclient", "-s", os.path.join(folder, ".smb", "smb.conf"), "//%s/%s" % (host, share),
                 "-A", os.path.join(folder, ".smb", "auth"), "-c", "ls"],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            return 53, "no answer within 30 s"
        if run.returncode == 0:
            return 0, "NT_STATUS_OK"
        return to_win32(run.stdout + run.stderr)

    def connect(self, local, remote, user, password):
        self.reap()
        why = refusal(local, remote, user, password)
        if why:
            return ERROR_INVALID_PARAMETER, "", why
        host, share = remote[2:].split("\\")
        if local.upper() in self.mounts:
            return 85, "", "letter already mounted"  # ERROR_ALREADY_ASSIGNED
        folder = self.private_folder(host, user, password)
        code, status = self.check(folder, host, share)
        if code != 0:
            shutil.rmtree(folder, ignore_errors=True)
            return code, "", status
        mnt = os.path.join(folder, "mnt")
        env = dict(os.environ, HOME=folder)
        with open(os.path.join(folder, "smbnetfs.log"), "w") as out:
            proc = subprocess.Popen(["smbnetfs", "-f", mnt], env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out, start_new_session=True)
        target = os.path.join(mnt, host, share)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.ismount(mnt) and os.path.isdir(target):
                self.mounts[local.upper()] = (folder, proc, remote)
                return 0, target, status
            time.sleep(0.1)
        self.unmount(mnt, lazy=True)
        self.end(folder, proc)
        return ERROR_UNEXP_NET_ERR, "", "smbnetfs did not mount the share"

    @staticmethod
    def unmount(mnt, lazy):
        args = ["umount"] + (["-l"] if lazy else []) + [mnt]
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True).returncode == 0

    def end(self, folder, proc):
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            # Files still open on a lazily unmounted share: smbnetfs goes when they close.
            self.leaving.append((folder, proc))
            return
        shutil.rmtree(folder, ignore_errors=True)

    def reap(self):
        still = []
        for folder, proc in self.leaving:
            if proc.poll() is None:
                still.append((folder, proc))
            else:
                shutil.rmtree(folder, ignore_errors=True)
        self.leaving = still

    def cancel(self, local, force):
        self.reap()
        entry = self.mounts.get(local.upper())
        if not entry:
            return ERROR_NOT_CONNECTED, "not mounted here"
        folder, proc, remote = entry
        mnt = os.path.join(folder, "mnt")
        if not self.unmount(mnt, lazy=False):
            if not force:
                return ERROR_OPEN_FILES, "busy: files open on " + remote
            self.unmount(mnt, lazy=True)
        del self.mounts[local.upper()]
        self.end(folder, proc)
        return 0, "unmounted " + remote

    def shutdown(self):
        for letter in list(self.mounts):
            folder, proc, _ = self.mounts.pop(letter)
            self.unmount(os.path.join(folder, "mnt"), lazy=True)
            self.leaving.append((folder, proc))
        for folder, proc in self.leaving:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            shutil.rmtree(folder, ignore_errors=True)
        self.leaving = []

    def handle(self, line):
        try:
            fields = [bytes.fromhex(f).decode("utf-8") for f in line.strip().split("\t")]
        except ValueError:
            self.log("bad request line")
            return "%d\n" % ERROR_UNEXP_NET_ERR
        if len(fields) == 5 and fields[0] == "connect":
            _, local, remote, user, password = fields
            code, target, why = self.connect(local, remote, user, password)
            self.log("connect %s %s user=%s -> %d (%s)" % (shown(local), shown(remote), shown(user), code, why))
            return "%d\t%s\n" % (code, target)
        if len(fields) == 3 and fields[0] == "cancel":
            if not re.fullmatch(r"[A-Za-z]:", fields[1]) or fields[2] not in ("0", "1"):
                self.log("cancel %s force=%s -> %d (not a drive letter and a flag)"
                         % (shown(fields[1]), shown(fields[2]), ERROR_INVALID_PARAMETER))
                return "%d\n" % ERROR_INVALID_PARAMETER
            code, why = self.cancel(fields[1], fields[2] == "1")
            self.log("cancel %s force=%s -> %d (%s)" % (fields[1], fields[2], code, why))
            return "%d\n" % code
        self.log("unknown request")
        return "%d\n" % ERROR_UNEXP_NET_ERR


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--work", required=True, help="a folder for the private per-connect folders")
    args = ap.parse_args()
    os.makedirs(args.work, mode=0o700, exist_ok=True)
    os.chmod(args.work, 0o700)
    helper = Helper(args.work, args.log)

    def stop(*_):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    with open(args.port_file + ".new", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(args.port_file + ".new", args.port_file)
    helper.log("listening on 127.0.0.1:%d" % server.getsockname()[1])
    try:
        while True:
            conn, _ = server.accept()
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while not data.endswith(b"\n"):
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    conn.sendall(helper.handle(data.decode("ascii", "replace")).encode())
                except OSError as e:
                    helper.log("request dropped: %s" % e)
    finally:
        helper.shutdown()
        server.close()


if __name__ == "__main__":
    sys.exit(main())
