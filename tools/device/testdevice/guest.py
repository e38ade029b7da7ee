"""The two small guest programs of the test device: the scenario init and
the application dummy."""

import os

from .common import BUILD, TOOLS, arch_of, newer, run


def guest_programs(arch=None):
    """devinit and appdummy; statically linked for a foreign architecture
    (they run before and beside anything of its root file system)."""
    arch = arch or arch_of()
    gdir = BUILD / ("guest" if arch.native else f"guest-{arch.name}")
    gdir.mkdir(parents=True, exist_ok=True)
    cc = ["gcc"] if arch.native else [f"{arch.cross}-gcc", "-static"]
    outs = {}
    for name in ("devinit", "appdummy"):
        src = TOOLS / "guest" / f"{name}.c"
        out = gdir / name
        if newer(out, src):
            run([*cc, "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(out) + ".tmp", str(src)])
            os.rename(str(out) + ".tmp", out)
        outs[name] = out
    return outs
