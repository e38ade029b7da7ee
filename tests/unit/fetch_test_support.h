#pragma once
// The fetch functions work on fixed paths: /tmp/Program.bin, the status and
// progress files in /tmp, and /var/log/update.log for the tools' error output.
// A fetch test first gives its process a /tmp and a /var/log of its own (a
// private mount namespace with two fresh tmpfs), so that tests run side by
// side by ctest, or anything else on the machine, never touch the files a
// test is checking. This needs root; without it the shared paths are used
// and the tests must not run in parallel.
#include <sched.h>
#include <sys/mount.h>

namespace fetchtest {

inline bool UsePrivateTmp() {
    static const bool s_bPrivate = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return mount("update-test-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
               mount("update-test-log", "/var/log", "tmpfs", 0, "mode=0755") == 0;
    }();
    return s_bPrivate;
}

// First base of a fixture, so the private paths exist before its members
// (scratch directories, logs) are made.
struct PrivateTmp {
    PrivateTmp() { (void)UsePrivateTmp(); }
};

}  // namespace fetchtest
