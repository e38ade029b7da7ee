"""The moments of the NOR power cut (testdevice.flashcut) on flash files
made up on the host: each names one state of an erase or a write and no
other, whatever came before it."""

import pytest

from support import image
from testdevice import flashcut
from testdevice.machine import PFLASH_SECTOR as S

OLD, NEW = image("old", 5 * S), image("new", 5 * S - 1000)
ERASED = b"\xff" * S


def flash_of(tmp_path, sectors):
    """A file of five sectors at 0: "old", "erased", or "new" (the new image
    written there)."""
    data = b"".join(OLD[i * S:(i + 1) * S] if s == "old" else ERASED if s == "erased"
                    else NEW[i * S:(i + 1) * S].ljust(S, b"\xff") for i, s in enumerate(sectors))
    path = tmp_path / "flash.bin"
    path.write_bytes(data)
    return flashcut.FlashFile(path)


O, E, N = "old", "erased", "new"


@pytest.mark.parametrize("at, sectors, reached", [
    ("first", [O, O, O, O, O], False),
    ("first", [E, O, O, O, O], True),
    ("middle", [E, O, O, O, O], False),
    ("middle", [E, E, O, O, O], True),
    ("middle", [E, E, E, E, O], True),
    ("middle", [E, E, E, E, E], False),   # erased, the write not begun
    ("first", [N, E, E, E, E], False),    # the write refills the erased sectors
    ("middle", [N, N, E, E, E], False),
])
def test_an_erase_moment_is_inside_the_erase(tmp_path, at, sectors, reached):
    flash = flash_of(tmp_path, sectors)
    assert flashcut.Moment.erase(0, len(NEW), at).reached(flash) is reached


@pytest.mark.parametrize("at, sectors, reached", [
    ("first", [E, E, E, E, E], False),
    ("first", [N, E, E, E, E], True),
    ("middle", [N, N, E, E, E], False),
    ("middle", [N, N, N, E, E], True),
    ("middle", [N, N, N, N, N], False),   # written whole
])
def test_a_write_moment_is_inside_the_write(tmp_path, at, sectors, reached):
    flash = flash_of(tmp_path, sectors)
    assert flashcut.Moment.write(0, NEW, at).reached(flash) is reached


def test_an_env_moment_is_the_nth_copy_rewrite_half_written(tmp_path):
    # Two copies of two sectors each: at 0 and at 2 sectors.
    copy = OLD[:2 * S - 8] + bytes(8)
    path = tmp_path / "flash.bin"
    states = {"old": copy, "erased": b"\xff" * 2 * S, "half": copy[:S] + b"\xff" * S}

    def look(moment, first, second):
        path.write_bytes(states[first] + states[second])
        flash = flashcut.FlashFile(path)
        try:
            return moment.reached(flash)
        finally:
            flash.close()

    second = flashcut.Moment.env((0, 2 * S), 2 * S, 2)
    steps = [("old", "old", False), ("old", "erased", False), ("old", "half", False), ("old", "old", False),
             ("erased", "old", False), ("half", "old", True)]
    assert [look(second, a, b) for a, b, _ in steps] == [hit for _, _, hit in steps]
    assert second.seen["order"] == [2 * S, 0]
