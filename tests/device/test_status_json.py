"""The structured status file /tmp/update_status.json while updates run:
read fast by a poller in the device, every read is one whole document valid
against docs/update-status.schema.json; the phases come in order, the bytes
rise, a failure names its code and text, and the interrupted-update flag as
the run found it is there; a link planted at its name is replaced, never
written through, and so is a FIFO or a link at the progress file
/tmp/update_rate.log.  And `fwpack check` against the profile that
`update -i -json` prints answers as `-check` on the same device does."""

import json
import subprocess

import jsonschema
import pytest

from support import (BOARD, FWPACK, INSTALLED, KEY_FILE, MAIN, PARTITION, REPO, UPDATE, assert_written, env_area,
                     fwpack_package, image, log_text, make_package, plan_package, road_state, run_on_prefilled,
                     signed_package)

STATUS = "/tmp/update_status.json"
SCHEMA = json.loads((REPO / "docs" / "update-status.schema.json").read_text())
ENTRIES = [b"baudrate=115200", b"bootcmd=nboot 0x80000000 0 0x200000", b"bootdelay=1"]
SET_ENV = ("dd if=/tmp/env.bin of=/dev/mtd2 bs=2048 2>/dev/null && "
           "dd if=/tmp/env.bin of=/dev/mtd7 bs=2048 2>/dev/null && ")

# Reads the status file as fast as it can until told to stop, writing every
# read that differs from the one before as it comes (a failed update reboots
# the device, which ends the poller).
POLLER = r'''
import json, os, sys
path, out, stop = sys.argv[1:4]
last = None
with open(out, "w") as f:
    open(out + ".ready", "w").close()
    while True:
        done = os.path.exists(stop)
        data = None
        try:
            # A link planted by a scenario is not the tool's document.
            with os.fdopen(os.open(path, os.O_RDONLY | os.O_NOFOLLOW), "rb") as s:
                data = s.read()
        except OSError:
            pass
        if data is not None and data != last:
            f.write(json.dumps(data.decode("utf-8", "replace")) + "\n")
            f.flush()
            last = data
        if done:
            break
'''

# Phases in the order a run of the installed tool passes them; the writes
# and read-backs of the rows alternate, the boot environment refresh comes
# right before the boot loader's row.
RANK = {"starting": 0, "download": 1, "verification": 2, "stopping": 3, "customization": 4, "writing": 5,
        "read_back": 5, "boot_environment": 5, "done": 6, "failed": 6}


def polled(device, share, command, **state):
    """command run with the poller beside it; the result and every distinct
    read of the status file, parsed."""
    (share / "poller.py").write_text(POLLER)
    script = (f"python3 /mnt/share/poller.py {STATUS} /tmp/reads.jsonl /tmp/poll-stop & P=$!; "
              "until [ -e /tmp/reads.jsonl.ready ]; do sleep 0.05; done; "
              f"{command}; S=$?; touch /tmp/poll-stop; wait $P; exit $S")
    state.setdefault("collect", [])
    state["collect"] = list(state["collect"]) + ["/tmp/reads.jsonl", STATUS, "/var/log/update.log",
                                                 "/tmp/update_rate.log"]
    r = device.run(script, share=share, **road_state(**state))
    assert not r.timeout, r.text
    reads = [json.loads(line) for line in (r.file("/tmp/reads.jsonl") or b"").decode().splitlines()]
    final = r.file(STATUS)
    if final is not None and (not reads or reads[-1] != final.decode()):
        reads.append(final.decode())  # the last state, when the reboot ended the poller first
    docs = []
    for text in reads:
        doc = json.loads(text)  # a cut or empty file fails here
        jsonschema.validate(doc, SCHEMA)
        docs.append(doc)
    assert docs, r.text
    return r, docs


def phases(docs):
    out = []
    for d in docs:
        if not out or out[-1] != d["phase"]:
            out.append(d["phase"])
    return out


def assert_in_order(docs, percent_rises=True):
    ranks = [RANK[d["phase"]] for d in docs]
    assert ranks == sorted(ranks), phases(docs)
    percents = [d["percent"] for d in docs if d["percent"] <= 100]
    if percent_rises:
        assert percents == sorted(percents), percents
    # Within one step (phase, kind, device) the bytes only rise.
    for a, b in zip(docs, docs[1:]):
        if (a["phase"], a["kind"], a["device"]) == (b["phase"], b["kind"], b["device"]):
            assert b["bytes_done"] >= a["bytes_done"], (a, b)
            assert b["bytes_total"] == a["bytes_total"] or a["bytes_total"] == 0, (a, b)  # 0: not known yet
    started = {d["started"] for d in docs}
    assert len(started) == 1, started


def test_every_phase_of_an_update_is_seen_in_order(device):
    share = device.share()
    images = make_package(share)  # no packaged tool: this tool writes
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -w", version=INSTALLED)
    assert r.status == 0, r.text
    assert_in_order(docs)
    seen = phases(docs)
    for phase in ("verification", "stopping", "writing", "read_back", "done"):
        assert phase in seen, seen
    assert seen[-1] == "done"
    written = [(d["kind"], d["device"]) for d in docs if d["phase"] == "writing"]
    rows = []
    for row in written:
        if not rows or rows[-1] != row:
            rows.append(row)
    assert rows == [(k, f"/dev/{PARTITION[k]}") for k in ("uImage", "program", "activex")], rows
    # A row's bytes count its image: as many as the image holds, at most.
    for kind, data in images.items():
        rows_of = [d for d in docs if d["kind"] == kind and d["phase"] in ("writing", "read_back")]
        assert rows_of and all(d["bytes_total"] == len(data) >= d["bytes_done"] for d in rows_of), kind
    last = docs[-1]
    assert last["percent"] == 100 and last["error"] is None
    assert last["package"] == {"version": "R0116P02", "signed": False, "key_fingerprint": None,
                               "signature_checked": False}
    assert last["recovery_at_start"] is None
    assert json.loads(r.file(STATUS)) == last
    # The plain status files are as before.
    assert r.file("/tmp/update_rate.log") is None or r.file("/tmp/update_rate.log") == b"100"


def test_bytes_rise_while_a_large_image_is_read_back(device):
    share = device.share()
    program = image("program", 12 * 1024 * 1024)
    fwpack_package(share, {"program": program})
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share program -w", version=INSTALLED)
    assert r.status == 0, r.text
    assert_in_order(docs)
    back = [d["bytes_done"] for d in docs if d["phase"] == "read_back" and d["kind"] == "program"]
    assert back == sorted(back) and any(0 < done < len(program) for done in back), back
    assert all(d["bytes_total"] == len(program) for d in docs if d["kind"] == "program")


def test_an_http_download_counts_its_bytes(device):
    share = device.share()
    make_package(share, kinds=("uImage", "program", "activex"))
    size = (share / "Program.bin").stat().st_size
    r, docs = polled(device, share, f"{UPDATE} -mycloud http://127.0.0.1/Program.bin all -w", version=INSTALLED,
                     servers={"http": {"root": "/mnt/share"}})
    assert r.status == 0, r.text
    seen = phases(docs)
    assert_in_order(docs)
    assert seen.index("download") < seen.index("verification") < seen.index("stopping"), seen
    got = [d["bytes_done"] for d in docs if d["phase"] == "download"]
    assert got == sorted(got) and got[-1] == size, got
    assert {d["bytes_total"] for d in docs if d["phase"] == "download" and d["bytes_done"]} == {size}
    assert docs[-1]["phase"] == "done"


def test_a_failed_download_names_its_code(device):
    share = device.share()
    r, docs = polled(device, share, f"{UPDATE} -mycloud http://127.0.0.1/missing/Program.bin all -w",
                     version=INSTALLED, servers={"http": {"root": "/mnt/share"}})
    last = docs[-1]
    assert last["phase"] == "failed", r.text
    assert "download" in phases(docs)
    # 2: what came (the 404 page) has at most 10239 bytes; the log says why.
    assert (last["error"]["code"], last["error"]["exit_status"]) == (2, 2), last["error"]
    assert any("404" in line for line in last["error"]["log"]), last["error"]
    assert last["package"] is None


def test_the_relaunched_tool_writes_into_the_same_status(device, keys):
    share = device.share()
    make_package(share, tool=True)
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -w", version=INSTALLED)
    assert r.status == 0, r.text
    assert "Launch update cmd" in r.text
    seen = phases(docs)
    assert seen[-1] == "done" and "failed" not in seen, seen
    # The packaged tool is one run with the tool that started it: its own
    # checks are not shown again, no done before the first tool's last
    # read-back, one start time. (The progress file, which percent
    # mirrors, says 100 when the packaged tool ends and 99, 100 again when
    # the first tool has read back.)
    assert_in_order(docs, percent_rises=False)
    assert seen.count("done") == 1 and seen.count("verification") == 1, seen
    assert {d["kind"] for d in docs if d["phase"] == "writing"} >= {"uImage", "program", "activex"}


def test_a_failing_write_names_its_code_and_text(device):
    share = device.share()
    make_package(share)
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -w", version=INSTALLED,
                     fail={"nandwrite@mtd5": "always"})
    assert "update program failed." in log_text(r), r.text
    last = docs[-1]
    assert last["phase"] == "failed", phases(docs)
    assert last["error"]["code"] == -1 and last["error"]["exit_status"] == 255
    assert last["error"]["text"] == "general failure"
    assert "NAND flash write final failed." in last["error"]["log"], last["error"]
    assert last["kind"] == "program" and last["device"] == "/dev/mtd5"
    assert last["percent"] == 101
    # Up to the failure the phases came in order.
    assert_in_order(docs[:-1])


def test_a_refused_package_names_the_refusal(device):
    share = device.share()
    make_package(share, pub="R0115P01")
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -w", version=INSTALLED)
    last = docs[-1]
    assert last["phase"] == "failed", r.text
    assert last["error"]["code"] == -2 and last["error"]["exit_status"] == 254
    assert last["error"]["text"] == "version not newer"
    assert "stopping" not in phases(docs), "nothing is stopped for a refused package"


@pytest.mark.parametrize("trusted", [False, True])
def test_a_signed_package_names_its_key(device, keys, trusted):
    share = device.share()
    signed_package(share, sign=keys / "maker.key")
    files = {"/var/runtime/log/.keep": b""}
    if trusted:
        files[KEY_FILE] = (keys / "maker.pem").read_bytes()
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -check", version=INSTALLED, files=files)
    assert r.status == 0, r.text
    fingerprint = subprocess.run(["sh", "-c", f"openssl pkey -pubin -in {keys / 'maker.pem'} -outform DER"
                                  " | sha256sum | cut -c1-16"], capture_output=True, text=True).stdout.strip()
    assert docs[-1]["phase"] == "done"
    assert docs[-1]["package"] == {"version": "R0116P02", "signed": True, "key_fingerprint": fingerprint,
                                   "signature_checked": trusted}


@pytest.mark.parametrize("flag", [None, "in_progress", "failed"])
def test_the_flag_as_the_run_found_it(device, flag):
    share = device.share()
    make_package(share)
    entries = ENTRIES + ([b"recovery_status=" + flag.encode()] if flag else [])
    r, docs = polled(device, share, SET_ENV + f"{UPDATE} -local /mnt/share all -check", version=INSTALLED,
                     files={"/tmp/env.bin": env_area(entries), "/var/runtime/log/.keep": b""})
    assert r.status == 0, r.text
    assert docs[-1]["phase"] == "done"
    assert {d["recovery_at_start"] for d in docs} == {flag}


def test_the_flag_left_by_a_power_cut_is_there_at_the_next_start(device):
    share = device.share()
    make_package(share)
    powercut = REPO / "tools" / "device" / "guest" / "powercut.py"
    files = {"/tmp/env.bin": env_area(ENTRIES), "/var/runtime/log/.keep": b""}
    cut = device.run(SET_ENV + f"exec python3 {powercut} write:2:middle -- {UPDATE} -local /mnt/share all -w",
                     share=share, **road_state(files=files))
    assert "cut: write:2:middle (" in cut.text, cut.text
    r, docs = polled(device, share, f"{UPDATE} -local /mnt/share all -w", version=INSTALLED, keep_flash=True)
    assert r.status == 0, r.text
    assert {d["recovery_at_start"] for d in docs} == {"in_progress"}
    assert docs[-1]["phase"] == "done"


# ------------------------------------------------ fwpack check against -check

TOO_LARGE = 8 * 1024 * 1024 + 4096  # board 0's kernel partition in the test device is 8 MiB

# name: (pub, compat, kernel size, signed by, -force)
PACKAGES = {
    "good": ("R0116P02", BOARD, 192 * 1024, "maker", False),
    "too_large": ("R0116P02", BOARD, TOO_LARGE, "maker", False),
    "other_board": ("R0116P02", "NVR16-C8", 192 * 1024, "maker", False),
    "older": ("R0115P09", BOARD, 192 * 1024, "maker", False),
    "older_forced": ("R0115P09", BOARD, 192 * 1024, "maker", True),
    "unsigned": ("R0116P02", BOARD, 192 * 1024, None, False),
    "other_key": ("R0116P02", BOARD, 192 * 1024, "other", False),
}

# What -check answers (exit status) on each device state.
EXPECTED = {
    "plain": {"good": 0, "too_large": 255, "other_board": 253, "older": 254, "older_forced": 0,
              "unsigned": 0, "other_key": 0},
    "floor": {"good": 0, "too_large": 255, "other_board": 253, "older": 254, "older_forced": 248,
              "unsigned": 0, "other_key": 0},
    "provisioned": {"good": 0, "too_large": 255, "other_board": 253, "older": 254, "older_forced": 0,
                    "unsigned": 250, "other_key": 250},
}


def profile_state(maker_pub, profile):
    files = {"/var/runtime/log/.keep": b""}
    if profile == "floor":
        files["/etc/update/minimum-version"] = b"R0116P01\n"
    if profile == "provisioned":
        files[KEY_FILE] = maker_pub
    return road_state(files=files, version=INSTALLED, collect=["/tmp/results", "/tmp/profile.json"])


@pytest.fixture(scope="module")
def packages(device_machine, keys):
    """The share with each package in a directory of its name, and the
    maker's public key (read now: the key files are temporary)."""
    share = device_machine.new_share()
    for name, (pub, compat, size, signer, _) in PACKAGES.items():
        d = share / name
        d.mkdir()
        sign = keys / f"{signer}.key" if signer else None
        fwpack_package(d, {"uImage": image("uImage", size), "program": image("program", 256 * 1024)},
                       tool=UPDATE, pub=pub, compat=compat, sign=sign)
    return share, (keys / "maker.pem").read_bytes()


@pytest.mark.parametrize("profile", list(EXPECTED))
def test_fwpack_check_answers_as_check_on_the_device(device, packages, profile, tmp_path):
    packages, maker_pub = packages
    runs = " ; ".join(f"{UPDATE} -local /mnt/share/{name} all -check{' -force' if force else ''} >/dev/null 2>&1; "
                      f"echo {name} $? >> /tmp/results"
                      for name, (_, _, _, _, force) in PACKAGES.items())
    r = device.run(f"{UPDATE} -i -json > /tmp/profile.json; {runs}", share=packages, **profile_state(maker_pub, profile))
    assert not r.timeout, r.text
    on_device = dict(line.split() for line in r.file("/tmp/results").decode().splitlines())
    on_device = {name: int(status) for name, status in on_device.items()}
    assert on_device == EXPECTED[profile], on_device

    prof = tmp_path / "profile.json"
    prof.write_bytes(r.file("/tmp/profile.json"))
    offline = {}
    for name, (_, _, _, _, force) in PACKAGES.items():
        args = [str(FWPACK), "check", "--from-device", str(prof)] + (["--force"] if force else [])
        c = subprocess.run(args + ["all", str(packages / name / "Program.bin")], capture_output=True, text=True)
        offline[name] = c.returncode
        if c.returncode:
            assert "refused (" in c.stdout, c.stdout
        else:
            assert "-check on this device passes" in c.stdout, c.stdout
    assert offline == on_device


def test_a_link_planted_at_the_name_is_replaced_not_written_through(device):
    share = device.share()
    make_package(share)
    plant = f"echo keep > /tmp/victim && ln -s /tmp/victim {STATUS} && "
    r, docs = polled(device, share, plant + f"{UPDATE} -local /mnt/share all -check", version=INSTALLED,
                     collect=["/tmp/victim"])
    assert r.status == 0, r.text
    assert r.file("/tmp/victim") == b"keep\n"
    assert docs[-1]["phase"] == "done"


def test_a_status_file_that_cannot_be_written_fails_nothing(device):
    share = device.share()
    images = make_package(share)
    # A mount point cannot be renamed over (EBUSY), whatever stands there:
    # a file of the device's bound at the status file's name.
    plant = f"touch {STATUS} && mount --bind /proc/version {STATUS} && "
    r = device.run(plant + f"{UPDATE} -local /mnt/share all -w", share=share,
                   **road_state(version=INSTALLED, collect=["/var/log/update.log", "/tmp/update_rate.log"]))
    assert r.status == 0, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert log_text(r).count(f"status file {STATUS} cannot be written") == 1, log_text(r)
    for kind, data in images.items():
        assert device.read_mtd(PARTITION[kind], length=len(data)) == data, kind


# The progress file other programs read is replaced whatever stands at its
# name.

@pytest.mark.parametrize("make", ["mkfifo /tmp/update_rate.log", "mkdir /tmp/update_rate.log.d && "
                                  "ln -s /tmp/update_rate.log.d/fifo /tmp/update_rate.log && "
                                  "mkfifo /tmp/update_rate.log.d/fifo"], ids=["fifo", "link_to_a_fifo"])
def test_progress_file_that_is_no_regular_file_is_replaced(device, share, make):
    images = plan_package(share, MAIN)
    r = run_on_prefilled(device, share, "-local /mnt/share all -w; echo status=$?; "
                         "[ -f /tmp/update_rate.log ] && [ ! -L /tmp/update_rate.log ] && echo regular",
                         prefix=make + " && ", timeout=120)
    assert "status=0\nregular\n" in r.text, r.text
    assert r.file("/tmp/update_rate.log") == b"100"
    assert_written(device, images)
