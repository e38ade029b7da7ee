// TFTP and FTP retrieval through the shell, and reading the package header.
// A fake tftp and ftpget first on PATH record the words they receive, so the
// commands run through a real shell without any network.
#include "fetch/fetch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/para.h"
#include "foundation/shell.h"
#include "package/pack_format.h"
#include "run_scope.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The clock of the fetch's pauses: the run's sleep advances it at once and
// writes it (seconds) where the fake tools read it.
uint64_t g_ullFakeMs = 0;
std::string g_clockFile;

void FakeSleep(uint32_t ulMs) {
    g_ullFakeMs += ulMs;
    WriteFile(g_clockFile, std::to_string(static_cast<double>(g_ullFakeMs) / 1000) + "\n");
}
uint64_t FakeClockMs() { return g_ullFakeMs; }
double Now() { return static_cast<double>(g_ullFakeMs) / 1000; }

std::vector<std::string> SplitNul(const std::string& data) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\0', pos);
        if (end == std::string::npos) end = data.size();
        out.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The working directory is a scratch directory, so a text that managed to run
// "touch pwned" would leave ./pwned behind. The fakes fail their first
// `failures` calls; after that they copy ./package (if present) to
// /tmp/Program.bin and succeed. Each records the fake clock at its call.
class Fetch : public testsupport::PrivateTmp, public ::testing::Test {
protected:
    testsupport::RunScope m_run;
    void SetUp() override {
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        char szCwd[4096] = {};
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        m_oldCwd = szCwd;
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        setenv("PATH", (m_dir.path() + ":" + m_oldPath).c_str(), 1);
        struct stat st {};
        m_bToolLogExisted = stat(UPDATE_LOG_PATH, &st) == 0;
        m_toolLogSize = m_bToolLogExisted ? st.st_size : 0;
        std::remove(UPDATE_PACKAGE_TMP_PATH);
        g_ullFakeMs = 0;
        g_clockFile = m_dir / "clock";
        FakeSleep(0);
        m_run.Platform().pfnSleepMs = FakeSleep;
        m_run.Platform().pfnMonotonicMs = FakeClockMs;
        SetFailures(0);
    }
    void TearDown() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        if (chdir(m_oldCwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_oldCwd;
        std::remove(UPDATE_PACKAGE_TMP_PATH);
        // The tools' error output went to the tool's log file: restore it.
        if (m_bToolLogExisted) {
            if (truncate(UPDATE_LOG_PATH, m_toolLogSize) != 0) ADD_FAILURE() << "cannot restore " << UPDATE_LOG_PATH;
        } else {
            std::remove(UPDATE_LOG_PATH);
        }
    }

    void SetFailures(int iFailures) {
        const std::string d = m_dir.path();
        const std::string script =
            "#!/bin/sh\n"
            "d=" + d + "\n"
            "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
            "echo $n > \"$d/count\"\n"
            "printf '%s\\0' \"${0##*/}\" \"$@\" > \"$d/argv.$n\"\n"
            "cat \"$d/clock\" >> \"$d/times\"\n"
            "echo \"fake ${0##*/} says: tool-error-$n\" >&2\n"
            "[ $n -le " + std::to_string(iFailures) + " ] && exit 1\n"
            "[ -f \"$d/package\" ] && cp \"$d/package\" " + UPDATE_PACKAGE_TMP_PATH + "\n"
            "exit 0\n";
        for (const char* name : {"tftp", "ftpget"}) {
            WriteFile(m_dir / name, script);
            chmod((m_dir / name).c_str(), 0755);
        }
        std::remove((m_dir / "count").c_str());
        std::remove((m_dir / "times").c_str());
    }

    std::vector<std::vector<std::string>> Calls() const {
        std::vector<std::vector<std::string>> out;
        for (int n = 1; Exists(m_dir / ("argv." + std::to_string(n))); ++n) {
            out.push_back(SplitNul(ReadFile(m_dir / ("argv." + std::to_string(n)))));
        }
        return out;
    }
    std::vector<double> Times() const {
        std::vector<double> out;
        std::istringstream in(ReadFile(m_dir / "times"));
        for (double t; in >> t;) out.push_back(t);
        return out;
    }
    void ClearCalls() {
        for (int n = 1; Exists(m_dir / ("argv." + std::to_string(n))); ++n) {
            std::remove((m_dir / ("argv." + std::to_string(n))).c_str());
        }
        std::remove((m_dir / "count").c_str());
    }
    std::string ToolLogAddition() const {
        std::string all = ReadFile(UPDATE_LOG_PATH);
        return m_bToolLogExisted && all.size() >= static_cast<std::size_t>(m_toolLogSize)
                   ? all.substr(static_cast<std::size_t>(m_toolLogSize))
                   : all;
    }

    TempDir m_dir;
    ScratchLog m_log{m_dir};

private:
    std::string m_oldPath;
    std::string m_oldCwd;
    bool m_bToolLogExisted = false;
    off_t m_toolLogSize = 0;
};

}  // namespace

TEST_F(Fetch, HostileTextsReachTheToolsAsSingleWords) {
    const struct {
        uint16_t usTrans;
        const char* pszRemote;
        const char* pszUser;
        const char* pszPassword;
        const char* pszSrc;
        std::vector<std::string> argv;
    } cases[] = {
        {UPDATE_TRANS_TFTP, "10.0.0.5;touch pwned", "", "", "dir with spaces/$(touch pwned)/Program.bin",
         {"tftp", "-g", "-r", "dir with spaces/$(touch pwned)/Program.bin", "-l", "/tmp/Program.bin",
          "10.0.0.5;touch pwned", "-b", "8192"}},
        {4, "10.0.0.5", "", "", "it's \"q\" `touch pwned`;|&<>*?~ $HOME/Program.bin",
         {"tftp", "-g", "-r", "it's \"q\" `touch pwned`;|&<>*?~ $HOME/Program.bin", "-l", "/tmp/Program.bin",
          "10.0.0.5", "-b", "8192"}},
        {UPDATE_TRANS_FTP, "10.0.0.5 ; touch pwned", "ad'min $(touch pwned)", "p'w;touch pwned;`id` $HOME",
         "x y/'; touch pwned; '/Program.bin",
         {"ftpget", "-u", "ad'min $(touch pwned)", "-p", "p'w;touch pwned;`id` $HOME", "10.0.0.5 ; touch pwned",
          "/tmp/Program.bin", "x y/'; touch pwned; '/Program.bin"}},
    };
    for (const auto& c : cases) {
        ClearCalls();
        EXPECT_EQ(UPDATE_FetchPackage(c.usTrans, c.pszRemote, c.pszUser, c.pszPassword, c.pszSrc, ""), 0);
        auto calls = Calls();
        ASSERT_EQ(calls.size(), 1u) << c.pszSrc;
        EXPECT_EQ(calls[0], c.argv);
        EXPECT_FALSE(Exists(m_dir / "pwned")) << "a text ran as a command: " << c.pszSrc;
    }
}

TEST_F(Fetch, PasswordIsNeverLoggedNorShown) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchPackage(UPDATE_TRANS_FTP, "10.0.0.5", "admin", "Secr3t-pw", "fw/Program.bin", ""), 0);
    std::string console = testing::internal::GetCapturedStdout();

    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][4], "Secr3t-pw");  // the tool itself gets it
    std::string logged;
    for (const auto& m : m_log.Messages()) {
        if (Contains(m, "loading cmd: ")) logged = m;
    }
    EXPECT_TRUE(Contains(logged, "ftpget -u 'admin' '10.0.0.5' /tmp/Program.bin 'fw/Program.bin'")) << logged;
    EXPECT_FALSE(Contains(m_log.Text(), "Secr3t"));
    EXPECT_FALSE(Contains(console, "Secr3t"));
    EXPECT_FALSE(Contains(ToolLogAddition(), "Secr3t"));
    EXPECT_EQ(console, "loading Program.bin....\ndone!\n");
}

TEST_F(Fetch, ThreeAttemptsOneSecondApartWithToolErrorsInTheLog) {
    const struct {
        uint16_t usTrans;
        int iFailures;
        int iResult;
        std::size_t calls;
        const char* pszLast;
    } cases[] = {
        {UPDATE_TRANS_TFTP, 0, 0, 1, "read head:"},
        {UPDATE_TRANS_FTP, 2, 0, 3, "read head:"},
        {UPDATE_TRANS_TFTP, 3, -1, 3, "Get remote bin file failed."},
    };
    WriteFile(m_dir / "package", std::string(PACK_VERSION_INFO_LEN, 'v') + "board-a");
    for (const auto& c : cases) {
        SetFailures(c.iFailures);
        ClearCalls();
        std::vector<char> version(PACK_VERSION_INFO_LEN);
        std::vector<char> compat(PACK_COMPAT_LIST_LEN);
        testing::internal::CaptureStdout();
        int r = UPDATE_GetPackage(c.usTrans, "10.0.0.5", "admin", "pw", "Program.bin", "", version.data(),
                                  compat.data());
        double dEnd = Now();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.iResult) << c.iFailures;
        EXPECT_EQ(Calls().size(), c.calls);
        auto times = Times();
        ASSERT_EQ(times.size(), c.calls);
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.9);
        if (c.iResult != 0) {
            EXPECT_GE(dEnd - times.back(), 0.9);  // the pause follows the third failure too
            EXPECT_TRUE(Contains(m_log.Text(), "load bin file failed! please try again!\n"));
        } else {
            EXPECT_EQ(std::string(compat.data(), 7), "board-a");
        }
        EXPECT_TRUE(Contains(m_log.Messages().back(), c.pszLast)) << m_log.Messages().back();
        for (std::size_t n = 1; n <= c.calls; ++n) {
            EXPECT_TRUE(Contains(ToolLogAddition(), "tool-error-" + std::to_string(n)));
        }
    }
}

TEST_F(Fetch, CommandTooLongForItsBufferIsNotRun) {
    // A source name that makes the command exactly 511 characters still runs
    // whole; one character more and nothing runs at all, rather than a cut
    // command.
    for (uint16_t usTrans : {UPDATE_TRANS_TFTP, UPDATE_TRANS_FTP}) {
        ClearCalls();
        char szCmd[UPDATE_PATH_LEN];
        ASSERT_EQ(UPDATE_MakeFetchCmd(usTrans, "10.0.0.5", "u", "p", "x", "", szCmd), 0);
        const std::string longest(1 + (UPDATE_PATH_LEN - 1) - std::strlen(szCmd), 'a');
        ASSERT_EQ(UPDATE_MakeFetchCmd(usTrans, "10.0.0.5", "u", "p", longest.c_str(), "", szCmd), 0);
        EXPECT_EQ(std::strlen(szCmd), UPDATE_PATH_LEN - 1);
        EXPECT_EQ(UPDATE_FetchPackage(usTrans, "10.0.0.5", "u", "p", longest.c_str(), ""), 0);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(usTrans == UPDATE_TRANS_FTP ? Calls()[0].back() : Calls()[0][3], longest);

        ClearCalls();
        const std::string tooLong = longest + "a";
        std::memset(szCmd, 'x', sizeof(szCmd));
        EXPECT_EQ(UPDATE_MakeFetchCmd(usTrans, "10.0.0.5", "u", "p", tooLong.c_str(), "", szCmd), -1);
        EXPECT_EQ(szCmd[0], '\0');
        EXPECT_EQ(UPDATE_FetchPackage(usTrans, "10.0.0.5", "u", "p", tooLong.c_str(), ""), -1);
        EXPECT_TRUE(Calls().empty());
    }
    EXPECT_TRUE(Contains(m_log.Text(), "Get remote bin file failed.\n"));
}

TEST_F(Fetch, LocalTransportsFetchNothing) {
    for (uint16_t usTrans : {uint16_t{2}, UPDATE_TRANS_LOCAL}) {
        char szCmd[UPDATE_PATH_LEN];
        std::memset(szCmd, 'x', sizeof(szCmd));
        EXPECT_EQ(UPDATE_MakeFetchCmd(usTrans, "10.0.0.5", "u", "p", "Program.bin", "", szCmd), 0);
        EXPECT_EQ(szCmd[0], '\0');
        EXPECT_EQ(UPDATE_FetchPackage(usTrans, "10.0.0.5", "u", "p", "Program.bin", ""), 0);
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(m_log.Text(), "");
}

TEST_F(Fetch, HeaderBlocksAreReadFromTheLocalPackage) {
    const std::string version = std::string(PACK_VERSION_INFO_LEN, 'V');  // no NUL inside its block
    const std::string compat = std::string(PACK_COMPAT_LIST_LEN, 'C');
    const struct {
        const char* pszName;
        std::string data;  // empty: no file
        int iResult;
        const char* pszMessage;
    } cases[] = {
        {"full", version + compat + std::string(2048, 'd'), 0, nullptr},
        {"short", std::string(100, 'V'), 0, nullptr},
        {"between", version + "NVR-A$NVR-B", 0, nullptr},
        {"missing", "", -1, "Get version failed (error No such file or directory)\n"},
        {"directory", "", -1, "Read version file failed!\n"},
    };
    for (const auto& c : cases) {
        const std::string path = m_dir / c.pszName;
        if (!c.data.empty()) WriteFile(path, c.data);
        if (std::strcmp(c.pszName, "directory") == 0) mkdir(path.c_str(), 0755);
        std::vector<char> ver(PACK_VERSION_INFO_LEN);  // exactly their sizes: a read past them is caught
        std::vector<char> list(PACK_COMPAT_LIST_LEN);
        std::size_t logged = m_log.Text().size();
        testing::internal::CaptureStdout();
        int r = UPDATE_GetPackage(UPDATE_TRANS_LOCAL, "", "", "", path.c_str(), "", ver.data(), list.data());
        std::string console = testing::internal::GetCapturedStdout();
        std::string log = m_log.Text().substr(logged);
        EXPECT_EQ(r, c.iResult) << c.pszName;
        EXPECT_TRUE(Contains(log, "open file:" + path + "\n")) << c.pszName;
        EXPECT_FALSE(Contains(log, "loading")) << c.pszName;
        if (c.iResult != 0) {
            EXPECT_EQ(console, c.pszMessage);
            continue;
        }
        std::string expectVer = c.data.substr(0, PACK_VERSION_INFO_LEN);
        std::string expectList = c.data.size() > PACK_VERSION_INFO_LEN ? c.data.substr(PACK_VERSION_INFO_LEN, PACK_COMPAT_LIST_LEN) : "";
        expectVer.resize(PACK_VERSION_INFO_LEN, '\0');  // cleared tails stay cleared
        expectList.resize(PACK_COMPAT_LIST_LEN, '\0');
        EXPECT_EQ(std::string(ver.begin(), ver.end()), expectVer) << c.pszName;
        EXPECT_EQ(std::string(list.begin(), list.end()), expectList) << c.pszName;
        std::string shownVer = expectVer.substr(0, expectVer.find('\0'));
        std::string shownList = expectList.substr(0, expectList.find('\0'));
        EXPECT_TRUE(Contains(log, "read head:" + shownVer + ", compatlist: " + shownList + "\n")) << c.pszName;
        EXPECT_EQ(console, "");
    }
    EXPECT_TRUE(Calls().empty());
}

// A download command writes no more than the bound; the limit is the
// process's own only while the command runs.
TEST(BoundedFetch, CommandsStopAtTheBoundAndTheLimitIsRestored) {
    TempDir dir;
    ScratchLog log(dir);
    const std::string out = dir / "fetched";
    struct Case {
        const char* pszCmd;
        uint64_t ullBound;
        UPDATE_FetchResult eExpected;
        off_t size;
    };
    const Case astCases[] = {
        {"head -c 10000 /dev/zero > ", 4096, UPDATE_FetchResult::kTooLarge, 4096},
        {"head -c 4096 /dev/zero > ", 4096, UPDATE_FetchResult::kDone, 4096},
        {"exit 3; : > ", 4096, UPDATE_FetchResult::kFailed, -1},
        {"head -c 10000 /dev/zero > ", 0, UPDATE_FetchResult::kDone, 10000},
    };
    rlimit stBefore{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &stBefore), 0);
    for (const Case& stCase : astCases) {
        std::remove(out.c_str());
        const std::string cmd = stCase.pszCmd + out;
        EXPECT_EQ(UPDATE_RunBoundedFetch(cmd.c_str(), out.c_str(), stCase.ullBound), stCase.eExpected) << cmd;
        struct stat st {};
        EXPECT_EQ(stat(out.c_str(), &st) == 0 ? st.st_size : -1, stCase.size) << cmd;
        rlimit stAfter{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &stAfter), 0);
        EXPECT_EQ(stAfter.rlim_cur, stBefore.rlim_cur) << cmd;
    }
}
