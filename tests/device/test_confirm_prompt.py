"""The boot loader confirmation on a real terminal: the tool runs on a
pseudo-terminal in the test device and the answer is typed key by key."""

import pytest

from support import BOARD, INSTALLED, UPDATE, fwpack_package, image

# Runs the tool on a pseudo-terminal, types the answer once the prompt is
# shown, then prints everything the terminal showed.
TYPIST = r"""
import os, pty, sys, termios, time
tool, answer, close = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3] == "close"
pid, fd = pty.fork()
if pid == 0:
    os.execv(tool, [tool, "-local", "/mnt/share", "u-boot", "-w", "-loop"])

def show(chunk):
    # Shown as it comes: a reboot request may end this scenario at any time.
    sys.stdout.buffer.write(chunk)
    sys.stdout.buffer.flush()

seen = b""
while b"please confirm (y/n):" not in seen:
    chunk = os.read(fd, 4096)
    seen += chunk
    show(chunk)
# The tool switches the terminal to raw mode right after the prompt, and
# discards what was typed before; a person reads the prompt first. The
# terminal's mode (the master reports the slave's) says when the tool is
# ready: keys typed at a fixed time after the prompt could come before the
# switch on a busy machine and be discarded.
deadline = time.monotonic() + 60
while termios.tcgetattr(fd)[3] & termios.ICANON and time.monotonic() < deadline:
    time.sleep(0.01)
for b in answer:
    os.write(fd, bytes([b]))
    time.sleep(0.05)
if close:
    os.close(fd)
else:
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        show(chunk)
_, status = os.waitpid(pid, 0)
show(b"\nSTATUS %d\n" % os.waitstatus_to_exitcode(status))
"""

UBOOT = image("boot loader", 128 * 1024)


@pytest.fixture
def share(device):
    s = device.share()
    fwpack_package(s, {"uboot": UBOOT})
    (s / "typist.py").write_text(TYPIST)
    return s


@pytest.mark.parametrize("keys,confirmed,echo", [
    (b"y\r", True, "y"),
    (b"yes\r", True, "yes"),
    (b"ye\x7fs\r", True, "yes"),        # the backspace key sends DEL, which is dropped
    (b"yex\bs\r", True, "yex\b \bs"),   # a backspace character takes the x back
    (b"y\x1b[Aes\r", True, "yes"),      # an arrow key leaves nothing
    (b"Y\r", False, "Y"),
    (b"no\r", False, "no"),
    (b"\r", False, ""),
])
def test_answer_typed_on_the_terminal(device, share, keys, confirmed, echo):
    r = device.run(["/usr/bin/python3", "/mnt/share/typist.py", str(UPDATE), keys.hex(), "keep"], share=share,
                   version=INSTALLED, board_type=BOARD, timeout=240)
    assert not r.timeout
    shown = r.text
    assert "please confirm (y/n):" + echo in shown.replace("\r\n", "\n").replace("\n", "\r\n") or \
        "please confirm (y/n):" + echo in shown
    if confirmed:
        assert "STATUS 0" in shown, shown
        assert not r.reboot
        assert device.read_mtd("mtd1", length=len(UBOOT)) == UBOOT
    else:
        assert "user quit updating u-boot.bin!" in shown
        assert r.reboot  # a refused update ends like any failed one
        assert device.read_mtd("mtd1", length=4096) == b"\xff" * 4096


def test_closed_terminal_is_no_confirmation(device, share):
    # Hanging up the terminal mid-answer stops the run (SIGHUP) before it
    # writes anything: the failure is reported, and a stopped run does not
    # reboot. An input that simply ends is refused as unconfirmed (the
    # scenarios with an empty stdin).
    r = device.run(["/usr/bin/python3", "/mnt/share/typist.py", str(UPDATE), b"ye".hex(), "close"], share=share,
                   version=INSTALLED, board_type=BOARD, timeout=240,
                   collect=["/tmp/update_rate.log", "/var/log/update.log"])
    assert not r.timeout
    assert "STATUS 255\n" in r.text, r.text
    assert not r.reboot
    assert r.file("/tmp/update_rate.log") == b"101"
    assert b"update stopped by signal 1, not finished!\n" in r.file("/var/log/update.log")
    assert device.read_mtd("mtd1", length=4096) == b"\xff" * 4096
