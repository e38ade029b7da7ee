#!/usr/bin/python3
"""Power cut at a named flash operation (runs inside a test-device scenario).

    powercut.py [--env mtd2,mtd7] [--log FILE] MOMENT -- COMMAND...

Runs COMMAND under a seccomp filter that hands every flash operation of
COMMAND and of everything it starts to this supervisor before the kernel
carries it out: the MTD erase ioctls (MEMERASE, MEMERASE64), the page
writes (write(2), or the MEMWRITE ioctl with OOB data) and pread64 (the
update tool's read-back).  Operations on other files go on at once.  At the named
moment every process of the scenario but its init and this supervisor gets
SIGKILL in one kill(-1) call, with the operation not yet done: no handler
runs, nothing more reaches the flash, and the flash stays as the cut left it.

MOMENT (counted over the whole run, from 1):
    erase:N            before the first block of the N-th partition erase
    erase:N:middle     before the middle block of the N-th partition erase
    write:N            before the first page of the N-th partition write
    write:N:middle     before the middle page of the N-th partition write
    readback:N         before the first read-back of the N-th write
    erase:mtdK[:middle], write:mtdK[:middle]
                       the same for the first erase or write of /dev/mtdK
    env:N              before the N-th boot environment copy write (its erase)
    env:N:middle       after that erase, before the copy's data is written
    none               no cut: count the operations

A partition erase or write is one process erasing or writing one device;
boot environment copies are the devices of --env.  Prints "cut: MOMENT ..."
and exits 0 after a cut; prints "cut: not reached" and exits 3 when COMMAND
ends first (with its status on the next line).  Every run ends with a line
"ops: erases=E writes=W readbacks=R env=V" (what it saw until the cut).
"""

import ctypes
import os
import select
import signal
import socket
import struct
import sys

# The helpers beside this file (under python3 -I its directory is not on
# the module path).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mtd_requests import MEMERASE  # noqa: E402

libc = ctypes.CDLL(None, use_errno=True)

AUDIT_ARCH_X86_64 = 0xC000003E
NR = {"read": 0, "write": 1, "ioctl": 16, "pread64": 17, "seccomp": 317}
# The tool's own erase request, and the ones nandwrite and flash_erase issue.
MEMERASE64, MEMWRITE = 0x40104D14, 0xC0304D18
SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF = 0x7FFF0000, 0x7FC00000
SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 1 << 3
PR_SET_NO_NEW_PRIVS = 38
NOTIF_RECV, NOTIF_SEND = 0xC0502100, 0xC0182101
FLAG_CONTINUE = 1
NOTIF = struct.Struct("<QIIiIQ6Q")  # id, pid, flags, nr, arch, ip, args
RESP = struct.Struct("<QqiI")       # id, val, error, flags


def bpf_program():
    """ALLOW everything but the flash operations, which go to the listener."""
    ld, jeq, ret = 0x20, 0x15, 0x06
    code = []     # (opcode, jt label, jf label, k)

    def emit(op, k, jt=None, jf=None):
        code.append([op, jt, jf, k])

    emit(ld, 4)
    emit(jeq, AUDIT_ARCH_X86_64, None, "allow")
    emit(ld, 0)
    emit(jeq, NR["ioctl"], "ioctl", None)
    emit(jeq, NR["pread64"], "notify", None)
    emit(jeq, NR["write"], "notify", None)
    emit(ret, SECCOMP_RET_ALLOW)
    labels = {"ioctl": len(code)}
    emit(ld, 24)  # low word of args[1]: the ioctl request
    emit(jeq, MEMERASE, "notify", None)
    emit(jeq, MEMERASE64, "notify", None)
    emit(jeq, MEMWRITE, "notify", None)
    emit(ret, SECCOMP_RET_ALLOW)
    labels["notify"] = len(code)
    emit(ret, SECCOMP_RET_USER_NOTIF)
    labels["allow"] = len(code)
    emit(ret, SECCOMP_RET_ALLOW)
    out = b""
    for i, (op, jt, jf, k) in enumerate(code):
        t = labels[jt] - i - 1 if jt else 0
        f = labels[jf] - i - 1 if jf else 0
        out += struct.pack("<HBBI", op, t, f, k)
    return out, len(code)


def install_filter():
    prog, n = bpf_program()
    buf = ctypes.create_string_buffer(prog)
    fprog = struct.pack("<HxxxxxxQ", n, ctypes.addressof(buf))
    fbuf = ctypes.create_string_buffer(fprog)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    libc.syscall.restype = ctypes.c_long
    fd = libc.syscall(ctypes.c_long(NR["seccomp"]), ctypes.c_long(SECCOMP_SET_MODE_FILTER),
                      ctypes.c_long(SECCOMP_FILTER_FLAG_NEW_LISTENER), fbuf)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "seccomp")
    return fd


def fd_target(pid, fd):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return ""


def mtd_name(path):
    return path[len("/dev/"):] if path.startswith("/dev/mtd") and "block" not in path else None


def sysfs_int(dev, name):
    try:
        with open(f"/sys/class/mtd/{dev}/{name}") as f:
            return int(f.read().strip(), 0)
    except (OSError, ValueError):
        return 0


def input_size(pid):
    """The length a device nandwrite was given (mtd-utils --input-size=)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return 0
    for w in words:
        if w.startswith(b"--input-size="):
            return int(w.split(b"=", 1)[1] or b"0", 0)
    return 0


class Counter:
    """Counts the flash operations and says when the moment has come."""

    def __init__(self, moment, env_devs):
        parts = moment.split(":")
        self.kind = parts[0]
        # An index, or the device whose first erase or write is meant.
        self.dev = parts[1] if len(parts) > 1 and parts[1].startswith("mtd") else None
        self.n = int(parts[1]) if len(parts) > 1 and not self.dev else 0
        self.middle = len(parts) > 2 and parts[2] == "middle"
        self.env_devs = env_devs
        self.erases = {}     # (pid, dev) -> [index, blocks done]
        self.writes = {}     # (pid, dev) -> [index, pages done]
        self.write_order = []  # (pid, dev) by index
        self.readbacks = set()
        self.env = 0
        self.env_open = None  # (pid, dev) of the env erase waiting for its data
        self.what = ""

    def op(self, pid, nr, args):
        """True when the operation about to happen is the moment of the cut."""
        fd = args[0] & 0xFFFFFFFF
        dev = mtd_name(fd_target(pid, fd))
        if dev is None:
            return False
        if nr == NR["ioctl"]:
            req = args[1] & 0xFFFFFFFF
            if req in (MEMERASE, MEMERASE64):
                return self.erase(pid, dev)
            if req == MEMWRITE:  # pages written with their OOB data
                return self.write(pid, dev)
            return False
        if nr == NR["pread64"]:
            return self.readback(pid, dev)
        if nr == NR["write"] and dev in self.env_devs:
            hit = self.kind == "env" and self.middle and self.env == self.n and self.env_open == (pid, dev)
            if hit:
                self.what = f"env {self.n} erased on {dev}, data not written"
            self.env_open = None
            return hit
        if nr == NR["write"]:
            return self.write(pid, dev)
        return False

    def erase(self, pid, dev):
        if dev in self.env_devs:
            # A copy of several blocks is erased block by block before its
            # data is written: one copy write.
            if self.env_open == (pid, dev):
                return False
            self.env += 1
            self.env_open = (pid, dev)
            if self.kind == "env" and not self.middle and self.env == self.n:
                self.what = f"env {self.n} on {dev}"
                return True
            return False
        index, done = self.step(self.erases, (pid, dev))
        if self.kind != "erase" or not self.meant(index, dev, self.erases):
            return False
        blocks = sysfs_int(dev, "size") // max(sysfs_int(dev, "erasesize"), 1)
        return self.cut_at(done, blocks, f"erase {index} of {dev}, {done} of {blocks} blocks erased")

    def write(self, pid, dev):
        key = (pid, dev)
        if key not in self.writes:
            self.write_order.append(key)
        index, done = self.step(self.writes, key)
        if self.kind != "write" or not self.meant(index, dev, self.writes):
            return False
        page = max(sysfs_int(dev, "writesize"), 1)
        pages = (input_size(pid) + page - 1) // page
        return self.cut_at(done, pages, f"write {index} of {dev}, {done} of {pages} pages written")

    @staticmethod
    def step(seen, key):
        """Counts one more step of the erase or write of key, (pid, dev), in
        seen; its index among them and how many steps it had made before."""
        if key not in seen:
            seen[key] = [len(seen) + 1, 0]
        index, done = seen[key]
        seen[key][1] += 1
        return index, done

    def cut_at(self, done, total, what):
        """Whether this step, made after done of total, is the moment: the
        first, or with middle the one halfway; what then names it."""
        if done != (total // 2 if self.middle else 0):
            return False
        self.what = what
        return True

    def meant(self, index, dev, seen):
        """Whether the index-th erase or write (on dev) is the moment's."""
        if self.dev is None:
            return index == self.n
        first = min(i for (_, d), (i, _) in seen.items() if d == dev)
        return dev == self.dev and index == first

    def readback(self, pid, dev):
        # The first read of a written device by another process than its writer.
        for index, (wpid, wdev) in enumerate(self.write_order, 1):
            if wdev == dev and wpid != pid and index not in self.readbacks:
                self.readbacks.add(index)
                if self.kind == "readback" and index == self.n:
                    self.what = f"read-back {index} of {dev}"
                    return True
        return False

    def summary(self):
        return (f"ops: erases={len(self.erases)} writes={len(self.writes)} "
                f"readbacks={len(self.readbacks)} env={self.env}")


def respond(lfd, notif_id):
    buf = bytearray(RESP.pack(notif_id, 0, 0, FLAG_CONTINUE))
    try:
        import fcntl
        fcntl.ioctl(lfd, NOTIF_SEND, buf)
    except OSError:
        pass  # the caller is gone


def cut(counter, moment):
    # One call: every process of the namespace but init and this one.
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass
    print(f"cut: {moment} ({counter.what})", flush=True)
    print(counter.summary(), flush=True)
    return 0


def supervise(moment, env_devs, argv, log):
    import fcntl
    counter = Counter(moment, env_devs)
    parent_sock, child_sock = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        parent_sock.close()
        lfd = install_filter()
        socket.send_fds(child_sock, [b"l"], [lfd])
        os.close(lfd)
        child_sock.close()
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    child_sock.close()
    _, fds, _, _ = socket.recv_fds(parent_sock, 1, 1)
    lfd = fds[0]
    poller = select.poll()
    poller.register(lfd, select.POLLIN)
    while True:
        events = poller.poll(1000)
        if not events:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            continue
        if events[0][1] & select.POLLIN:
            buf = bytearray(NOTIF.size)
            try:
                fcntl.ioctl(lfd, NOTIF_RECV, buf)
            except OSError:
                continue
            nid, npid, _, nr, _, _, *args = NOTIF.unpack(buf)
            hit = counter.op(npid, nr, args) and moment != "none"
            if log:
                log.write(f"{npid} {nr} {args[0]} {args[1]:#x}\n")
            if hit:
                return cut(counter, moment)
            respond(lfd, nid)
        else:  # every process of the command has ended
            _, status = os.waitpid(pid, 0)
            break
    print("cut: not reached", flush=True)
    print(f"status: {os.waitstatus_to_exitcode(status)}", flush=True)
    print(counter.summary(), flush=True)
    return 3


def main():
    args = sys.argv[1:]
    env_devs = {"mtd2", "mtd7"}
    log = None
    while args and args[0].startswith("--") and args[0] != "--":
        if args[0] == "--env":
            env_devs = set(args[1].split(","))
        elif args[0] == "--log":
            log = open(args[1], "w")
        args = args[2:]
    if len(args) < 3 or args[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    return supervise(args[0], env_devs, args[2:], log)


if __name__ == "__main__":
    sys.exit(main())
