#include "foundation/work_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

// What a process that entered its working directory saw, from a child so
// that this process keeps its own paths: the directory, and whether it owned it.
struct Entered {
    std::string dir;
    bool bOwner = false;
    bool bOk = false;
};

// Runs the body in a child process, which then exits normally (a run's
// directory is removed at its exit), and returns the text the body gave.
std::string RunInChild(const std::function<std::string()>& body) {
    int aiPipe[2];
    if (pipe(aiPipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(aiPipe[0]);
        std::string out = body();
        (void)!write(aiPipe[1], out.data(), out.size());
        close(aiPipe[1]);
        std::exit(0);
    }
    close(aiPipe[1]);
    char sz[512] = {};
    ssize_t n = read(aiPipe[0], sz, sizeof(sz) - 1);
    close(aiPipe[0]);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return n > 0 ? std::string(sz, static_cast<std::size_t>(n)) : std::string();
}

Entered EnterInChild(bool bRunMember, const char* pszEnv) {
    std::string sz = RunInChild([&] {
        if (pszEnv) setenv(UPDATE_WORK_DIR_ENV, pszEnv, 1);
        std::string out = "-";
        if (UPDATE_EnterWorkDir(bRunMember) == 0) {
            out = std::string(UPDATE_OwnsWorkDir() ? "1" : "0") + UPDATE_WorkPaths().szDir;
            // Nobody else's to pass on once taken.
            if (std::getenv(UPDATE_WORK_DIR_ENV)) out = "-";
        }
        return out;  // the owner removes its directory when the child exits
    });
    Entered st;
    if (sz.size() > 1 && sz[0] != '-') {
        st.bOk = true;
        st.bOwner = sz[0] == '1';
        st.dir = sz.substr(1);
    }
    return st;
}

bool IsDir(const std::string& path, mode_t* pMode = nullptr) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (pMode) *pMode = st.st_mode & 07777;
    return true;
}

class WorkPaths : public testsupport::PrivateTmp, public ::testing::Test {};

}  // namespace

// A run makes a directory of its own, nobody else's to enter, and removes it
// with all it holds when it ends.
TEST_F(WorkPaths, FreshDirectoryIsPrivateAndRemovedAtTheEnd) {
    std::string out = RunInChild([] {
        if (UPDATE_EnterWorkDir(false) != 0) return std::string();
        const UPDATE_WORK_PATHS_S& st = UPDATE_WorkPaths();
        std::string dir = st.szDir;
        mode_t mode = 0;
        bool bPrivate = IsDir(dir, &mode) && mode == 0700;
        testsupport::WriteFile(st.szPackage, "package");
        mkdir(st.szOemDir, 0755);
        testsupport::WriteFile(std::string(st.szOemDir) + "/cfginfo.txt", "x");
        bool bNames = std::string(st.szPackage) == dir + "/Program.bin" &&
                      std::string(st.szBusybox) == dir + "/busybox" &&
                      std::string(st.szCustomZip) == dir + "/custom.zip" && std::string(st.szOemDir) == dir + "/oem" &&
                      std::string(st.szCfgInfo) == dir + "/cfginfo.txt" &&
                      std::string(st.szMemCopy) == dir + "/memupdate" && std::string(st.szPsResult) == dir + "/psResult";
        return (bPrivate && bNames ? "ok:" : "bad:") + dir;
    });
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.rfind("ok:/tmp/update.", 0), 0u) << out;
    EXPECT_FALSE(testsupport::Exists(out.substr(3))) << "removed when the run ended";
}

// A directory handed on is taken over only by a tool of the run (the lock
// inherited, or the same process re-executed) and only when it is one the
// run made: a directory of the effective user, mode 0700, not a link, at the
// template's place. Anything else gets a fresh directory of its own.
TEST_F(WorkPaths, HandedDirectoryIsTakenOverOnlyWhenItIsTheRuns) {
    std::string handed = "/tmp/update.Handed";
    ASSERT_EQ(mkdir(handed.c_str(), 0700), 0);
    std::string loose = "/tmp/update.Loose1";
    ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
    std::string link = "/tmp/update.Link12";
    ASSERT_EQ(symlink(handed.c_str(), link.c_str()), 0);
    std::string other = std::to_string(getpid()) + "1";  // not the child's own id

    Entered member = EnterInChild(true, (handed + ":" + other).c_str());
    ASSERT_TRUE(member.bOk);
    EXPECT_EQ(member.dir, handed);
    EXPECT_FALSE(member.bOwner);
    EXPECT_TRUE(IsDir(handed)) << "a tool of the run leaves the run's directory to its owner";

    struct Case {
        bool bRunMember;
        std::string env;
    };
    const Case aCases[] = {
        {false, handed + ":" + other},  // not started by the run
        {true, loose + ":" + other},    // others may enter it
        {true, link + ":" + other},     // a link
        {true, "/var/tmp/x:" + other},  // not the template's place
        {true, "garbage"},
    };
    for (const Case& c : aCases) {
        Entered st = EnterInChild(c.bRunMember, c.env.c_str());
        ASSERT_TRUE(st.bOk) << c.env;
        EXPECT_NE(st.dir, handed) << c.env;
        EXPECT_EQ(st.dir.rfind("/tmp/update.", 0), 0u) << c.env;
        EXPECT_TRUE(st.bOwner) << c.env;
        EXPECT_FALSE(testsupport::Exists(st.dir)) << c.env;
    }
}
