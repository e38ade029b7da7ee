"""A real power cut of the ARM test device: QEMU killed while the guest
erases or writes its file-backed NOR flash (Machine(pflash=FILE)).

    cut = run_until(machine, Moment.erase(off, length), argv, **scenario)

The host runs the scenario and steps QEMU meanwhile: it lets QEMU run for
a slice (SLICE seconds), stops it (SIGSTOP, then waits until every QEMU
thread is stopped, so that no write to the flash file is under way), reads
the flash file and either lets it run on (SIGCONT) or, once the moment has
come, kills it (SIGKILL) while it is stopped.  The file then holds exactly
what the host saw; the guest was wherever it was, inside an MTD erase or
write of the kernel's CFI driver as often as not.

QEMU's CFI flash model erases a 256 KiB sector at once (one write to the
file) and programs the file as the guest's buffered writes complete: a cut
leaves whole sectors erased or not, and a written part that ends where
the last completed program operation ended.
"""

import os
import signal
import threading
import time
from dataclasses import dataclass, field

from . import machine

SLICE = 0.001
SAMPLE = 64          # bytes read at the start of a sector to see it erased
WRITE_STEP = 4096    # granularity of the written front the moments look at
ERASED = b"\xff" * SAMPLE


class FlashFile:
    """The flash file as QEMU leaves it, read from the host."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDONLY)

    def close(self):
        os.close(self.fd)

    def read(self, off, length):
        return os.pread(self.fd, length, off)

    def sector_erased(self, off, whole=False):
        if whole:
            return self.read(off, machine.PFLASH_SECTOR) == b"\xff" * machine.PFLASH_SECTOR
        return self.read(off, SAMPLE) == ERASED

    def sector_states(self, off, length, whole=False):
        """Whether each sector the range touches is erased, in order."""
        first = off - off % machine.PFLASH_SECTOR
        return [self.sector_erased(s, whole) for s in range(first, off + length, machine.PFLASH_SECTOR)]

    def erased_sectors(self, off, length, whole=False):
        """How many of the sectors the range touches are erased."""
        return sum(self.sector_states(off, length, whole))

    def written_front(self, off, image, exact=False):
        """How many leading bytes of image the flash at off holds: to the
        WRITE_STEP (a binary search over samples, the write being
        sequential), or to the byte when exact."""
        if exact:
            data = self.read(off, len(image))
            n = 0
            while n < len(image) and data[n:n + WRITE_STEP] == image[n:n + WRITE_STEP]:
                n += WRITE_STEP
            while n < len(image) and data[n] == image[n]:
                n += 1
            return min(n, len(image))

        def holds(i):
            at = i * WRITE_STEP
            return self.read(off + at, SAMPLE) == image[at:at + SAMPLE]

        lo, hi = 0, (len(image) + WRITE_STEP - 1) // WRITE_STEP
        while lo < hi:  # steps 0..lo-1 written
            mid = (lo + hi) // 2
            if holds(mid):
                lo = mid + 1
            else:
                hi = mid
        return min(lo * WRITE_STEP, len(image))


def sectors(length):
    return (length + machine.PFLASH_SECTOR - 1) // machine.PFLASH_SECTOR


@dataclass
class Moment:
    """When the power goes.  kind: "erase" (of the sectors of off..+length),
    "write" (of image at off) or "env" (the n-th rewrite of one of the boot
    environment copies of length bytes at offs: the copy erased, its start
    written again, its end not yet); at: "first" (one sector erased, one
    write step written) or "middle" (half of the sectors, half of the
    image).  "never" counts the rewrites of the copies and never comes."""
    kind: str
    at: str = "middle"
    off: int = 0
    length: int = 0
    image: bytes = b""
    offs: tuple = ()
    n: int = 0
    seen: dict = field(default_factory=dict)

    @classmethod
    def erase(cls, off, length, at="middle"):
        return cls("erase", at, off=off, length=length)

    @classmethod
    def write(cls, off, image, at="middle"):
        return cls("write", at, off=off, length=len(image), image=image)

    @classmethod
    def env(cls, offs, length, n):
        return cls("env", "middle", offs=tuple(offs), length=length, n=n)

    @classmethod
    def breach(cls, check):
        """The first look at which check(flash) names what is wrong (a
        text); never when every state the run passes through is sound."""
        return cls("breach", seen={"check": check})

    @classmethod
    def never(cls, offs=(), length=0):
        """No cut; counts the rewrites of the environment copies at offs."""
        return cls("never", offs=tuple(offs), length=length)

    def reached(self, flash):
        """Whether the flash as it stands is the moment (called with QEMU
        stopped)."""
        if self.kind == "erase":
            # The sectors are erased from the first on, then written from
            # the first on: inside the erase the erased ones are a leading
            # run and the rest still hold their old bytes.
            erased = flash.sector_states(self.off, self.length)
            done = erased.index(False) if False in erased else len(erased)
            want = 1 if self.at == "first" else len(erased) // 2
            return want <= done < len(erased) and not any(erased[done:])
        if self.kind == "write":
            front = flash.written_front(self.off, self.image)
            want = 1 if self.at == "first" else len(self.image) // 2
            return want <= front < len(self.image)
        if self.kind == "breach":
            self.seen["what"] = self.seen["check"](flash)
            return bool(self.seen["what"])
        # Rewrites of the environment copies (each erased whole, then written
        # from its start): a copy whose last bytes are newly erased starts
        # one.  The moment is the n-th rewrite half done: written at its
        # start, still erased at its end (its CRC no longer valid).
        erased = self.seen.setdefault("erased", {})
        count = self.seen.setdefault("rewrites", 0)
        for off in self.offs:
            now = flash.sector_erased(self._last(off))
            if now and not erased.get(off):
                count += 1
                self.seen.setdefault("order", []).append(off)
                if count == self.n:
                    self.seen["target"] = off
            erased[off] = now
        self.seen["rewrites"] = count
        target = self.seen.get("target")
        if self.kind != "env" or target is None or not erased[target]:
            return False
        return not flash.sector_erased(target)

    def _last(self, off):
        """Where the last SAMPLE bytes of the copy at off lie."""
        return off + self.length - SAMPLE

    def describe(self, flash):
        """What the flash holds at the cut, measured exactly."""
        if self.kind == "erase":
            return f"{flash.erased_sectors(self.off, self.length, whole=True)} of {sectors(self.length)} sectors erased"
        if self.kind == "write":
            return f"{flash.written_front(self.off, self.image, exact=True)} of {len(self.image)} bytes written"
        if self.kind == "env":
            t = self.seen["target"]
            front = len(flash.read(t, self.length).rstrip(b"\xff"))
            return f"rewrite {self.n} of the copy at {t:#x}: {front} of {self.length} bytes written again"
        if self.kind == "breach":
            return self.seen.get("what") or "every state sound"
        return "no cut"


def _threads_stopped(pid):
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return True
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, IndexError):
            continue
        if state not in ("T", "t", "Z", "X"):
            return False
    return True


def _freeze(pid):
    os.kill(pid, signal.SIGSTOP)
    while not _threads_stopped(pid):
        time.sleep(0.0001)


@dataclass
class Cut:
    cut: bool            # the moment came and QEMU was killed
    what: str            # what the flash held then (Moment.describe)
    looks: int           # times the host stopped QEMU and looked
    seconds: float       # from the start of the scenario to the cut (or its end)
    result: object = None  # the scenario's Result when it ended uncut
    error: object = None   # what the scenario raised (DeviceError after a cut)


def run_until(m, moment, argv, **scenario):
    """Runs argv as a scenario of m and kills QEMU at the moment; returns a
    Cut.  The scenario's flash must be machine.pflash_flash()."""
    box = {}

    def run():
        try:
            box["result"] = m.scenario(argv, **scenario)
        except machine.DeviceError as e:
            box["error"] = e

    flash = FlashFile(m.pflash)
    pid = m.proc.pid
    t0 = time.monotonic()
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    looks = 0
    try:
        while worker.is_alive():
            time.sleep(SLICE)
            _freeze(pid)
            looks += 1
            try:
                if moment.reached(flash):
                    seconds = time.monotonic() - t0
                    m.kill()  # SIGKILL to the stopped QEMU
                    worker.join()
                    return Cut(True, moment.describe(flash), looks, seconds, error=box.get("error"))
            finally:
                if m.alive:
                    os.kill(pid, signal.SIGCONT)
        worker.join()
        return Cut(False, moment.describe(flash), looks, time.monotonic() - t0,
                   box.get("result"), box.get("error"))
    finally:
        flash.close()
