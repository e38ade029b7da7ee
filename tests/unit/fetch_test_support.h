#pragma once
// The fetch functions work on fixed paths: /tmp/Program.bin, the status and
// progress files in /tmp, and /var/log/update.log for the tools' error output.
// A fetch test first gives its process a /tmp and a /var/log of its own (a
// private mount namespace with two fresh tmpfs), so that tests run side by
// side by ctest, or anything else on the machine, never touch the files a
// test is checking. This needs root; without it the shared paths are used
// and the tests must not run in parallel.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fetchtest {

// The top directories below /tmp that hold this test's build and sources (a
// work tree cloned under /tmp): they stay visible in the private /tmp.
inline std::vector<std::string> TreesUnderTmp() {
    std::vector<std::string> out;
    for (std::string path : {std::string(UPDATE_TEST_BINARY_DIR), std::string(__FILE__)}) {
        if (path.rfind("/tmp/", 0) != 0) continue;
        std::string top = path.substr(0, path.find('/', 5));
        bool bKnown = false;
        for (const auto& t : out) bKnown = bKnown || t == top;
        if (!bKnown) out.push_back(top);
    }
    return out;
}

inline bool UsePrivateTmp() {
    static const bool s_bPrivate = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        // Hold on to the work trees below /tmp before /tmp is covered.
        std::vector<std::pair<std::string, int>> keep;
        for (const auto& top : TreesUnderTmp()) keep.emplace_back(top, open(top.c_str(), O_PATH | O_DIRECTORY));
        bool bOk = mount("update-test-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                   mount("update-test-log", "/var/log", "tmpfs", 0, "mode=0755") == 0;
        for (const auto& [top, fd] : keep) {
            if (fd < 0) continue;
            std::string src = "/proc/self/fd/" + std::to_string(fd);
            bOk = bOk && mkdir(top.c_str(), 0755) == 0 && mount(src.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
            close(fd);
        }
        return bOk;
    }();
    return s_bPrivate;
}

// First base of a fixture, so the private paths exist before its members
// (scratch directories, logs) are made.
struct PrivateTmp {
    PrivateTmp() { (void)UsePrivateTmp(); }
};

}  // namespace fetchtest
