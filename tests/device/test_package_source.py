"""The package a request names is read only when it is a regular file: a
FIFO with no writer does not hang the run in open(), and Program.bin linked
to /dev/zero does not fill /tmp. Each is refused with its reason before
anything is copied or written; the flash keeps its old images and /tmp holds
no copy."""

import pytest

from support import UPDATE, assert_untouched, log_text, run_on_prefilled

KINDS = ("uImage", "program", "activex")
PLANT = {
    "fifo": ("mkfifo /tmp/pk/Program.bin", "a FIFO"),
    "/dev/zero": ("ln -s /dev/zero /tmp/pk/Program.bin", "a character device"),
}
# The run in the background; once it has logged its refusal (or at most 60
# seconds on), what /tmp holds and how full it is. The run's own end (and a
# reboot after it) is left to the tool.
WATCH = ("& i=0; while ! grep -q 'not a regular file' /var/log/update.log 2>/dev/null && [ $i -lt 300 ]; do "
         "sleep 0.2; i=$((i+1)); done; sleep 1; ls -a /tmp > /mnt/share/tmp.txt; "
         "df -k /tmp | tail -1 > /mnt/share/df.txt; wait $!; echo $? > /mnt/share/status")


@pytest.mark.parametrize("source", list(PLANT))
def test_a_package_that_is_no_regular_file_is_refused(device, source):
    share = device.share()
    plant, kind = PLANT[source]
    r = run_on_prefilled(device, share, "-local /tmp/pk all -w " + WATCH, fill=KINDS,
                         prefix=f"mkdir -p /tmp/pk && {plant} && ", tool=UPDATE, timeout=240)
    log = log_text(r)
    assert f"package /tmp/pk/Program.bin is {kind}, not a regular file: refused\n" in log, log
    assert "sub image count" not in log, log
    if (share / "status").exists():
        assert int((share / "status").read_text()) != 0, r.text
    names = (share / "tmp.txt").read_text().split()
    assert not any(n.startswith("Program.bin") for n in names), names
    used_kib = int((share / "df.txt").read_text().split()[2])
    assert used_kib < 16 * 1024, f"/tmp holds {used_kib} KiB after the refusal"
    assert_untouched(device, *KINDS)
