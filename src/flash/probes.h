#pragma once
// What the running system says about its flash: the MTD partitions the
// kernel lists and the root file system its command line names.

int UPDATE_CountMtdParts();
void UPDATE_KillJffs2Gc();
// 0 when the kernel command line names the file system, -1 otherwise.
int UPDATE_IsRootYaffs2();
int UPDATE_IsRootJffs2();
int UPDATE_IsRootSquashfs();
