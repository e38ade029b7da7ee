"""The MTD character device requests the update tool issues, read from the
tool's own definition of them (src/mtd/mtd_device.h), so that the test
device's helpers and the tool cannot disagree on a request number."""

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parents[3] / "src" / "mtd" / "mtd_device.h"


def _requests():
    text = HEADER.read_text()
    found = re.findall(r"constexpr uint32_t FLASH_(MEM\w+) = (0x[0-9A-Fa-f]+);", text)
    return {name: int(value, 16) for name, value in found}


_REQUESTS = _requests()
MEMGETINFO = _REQUESTS["MEMGETINFO"]
MEMERASE = _REQUESTS["MEMERASE"]
MEMGETBADBLOCK = _REQUESTS["MEMGETBADBLOCK"]
