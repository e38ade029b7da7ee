#include "common/replace_file.h"
#include "common/fresh_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// Makes every write past a few bytes fail, as on a full file system.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = m_saved;
        r.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    sighandler_t m_oldHandler;
};

}  // namespace

// The scratch files live on a private tmpfs /tmp, as on the device: the race
// below replaces its file thousands of times.
class ReplaceFile : public testsupport::PrivateTmp, public ::testing::Test {};

TEST_F(ReplaceFile, NewTextReplacesTheWholeFile) {
    TempDir dir;
    std::string path = dir / "rate.log";
    WriteFile(path, "100");
    ASSERT_EQ(ReplaceFileText(path.c_str(), "7", 0644, false), ReplaceResult::kOk);
    EXPECT_EQ(ReadFile(path), "7");
    ASSERT_EQ(ReplaceFileText(path.c_str(), "Stat:0,DownladRate:5", 0777, true), ReplaceResult::kOk);
    EXPECT_EQ(ReadFile(path), "Stat:0,DownladRate:5");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rate.log"});
}

TEST_F(ReplaceFile, FailedWriteLeavesTheOldTextAndNoTemporaryFile) {
    TempDir dir;
    std::string path = dir / "rate.log";
    WriteFile(path, "60");
    {
        FileSizeLimit limit(2);
        EXPECT_EQ(ReplaceFileText(path.c_str(), "101", 0644, false), ReplaceResult::kWriteFailed);
    }
    EXPECT_EQ(ReadFile(path), "60");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rate.log"});

    EXPECT_EQ(ReplaceFileText((dir / "missing/rate.log").c_str(), "1", 0644, false), ReplaceResult::kOpenFailed);
}

TEST_F(ReplaceFile, InPlaceRewriteNeverCreatesTheFile) {
    TempDir dir;
    std::string path = dir / "rate.log";
    EXPECT_FALSE(OverwriteFileText(path.c_str(), "101"));
    EXPECT_TRUE(Names(dir.path()).empty());
    WriteFile(path, "Stat:0,DownladRate:100");
    EXPECT_TRUE(OverwriteFileText(path.c_str(), "Stat:4,DownladRate:5"));
    EXPECT_EQ(ReadFile(path), "Stat:4,DownladRate:5");
}

TEST_F(ReplaceFile, OnlyARegularFileIsOpenedAndNothingBlocks) {
    TempDir dir;
    std::string fifo = dir / "rate.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Neither side of a FIFO without a peer blocks, and neither is used.
    EXPECT_EQ(OpenRegularFile(fifo.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OpenRegularFile(fifo.c_str(), O_WRONLY), -1);
    EXPECT_FALSE(OverwriteFileText(fifo.c_str(), "101"));
    // A replacement puts a regular file in its place.
    ASSERT_EQ(ReplaceFileText(fifo.c_str(), "5", 0644, false), ReplaceResult::kOk);
    int iFd = OpenRegularFile(fifo.c_str(), O_RDONLY);
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(fcntl(iFd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(iFd, F_GETFD) & FD_CLOEXEC, 0);
    close(iFd);
    EXPECT_EQ(ReadFile(fifo), "5");
    EXPECT_EQ(OpenRegularFile(dir.path().c_str(), O_RDONLY), -1);
}

// Two threads of one process (the worker's progress and the watch loop's
// failure report) replace the same file at once: every text a reader finds
// is one of the whole texts, and no temporary file is left behind.
TEST_F(ReplaceFile, WritersOfOneProcessNeverMixTheirTexts) {
    TempDir dir;
    std::string path = dir / "update_rate.log";
    WriteFile(path, "0");
    std::atomic<bool> bDone{false};
    auto writer = [&](const char* pszText) {
        for (int i = 0; i < 3000; ++i) (void)ReplaceFileText(path.c_str(), pszText, 0644, false);
    };
    std::vector<std::string> seen;
    std::thread reader([&] {
        while (!bDone.load()) {
            std::string text = ReadFile(path);
            if (text != "0" && text != "60" && text != "101") seen.push_back(text);
        }
    });
    std::thread a(writer, "60");
    std::thread b(writer, "101");
    a.join();
    b.join();
    bDone = true;
    reader.join();
    EXPECT_TRUE(seen.empty()) << seen.size() << " mixed or empty texts, first \"" << seen.front() << "\"";
    std::string last = ReadFile(path);
    EXPECT_TRUE(last == "60" || last == "101") << last;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"update_rate.log"});
}

// A directory planted at a working name is emptied and removed through
// descriptors: a link inside it to another directory is removed, the
// directory it names keeps every file.
TEST_F(ReplaceFile, PlantedTreeGoesLinksInsideAreNotFollowed) {
    TempDir dir;
    std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/keep", "kept");
    std::string planted = dir / "Program.bin";
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((planted + "/sub").c_str(), 0755), 0);
    WriteFile(planted + "/sub/file", "x");
    ASSERT_EQ(symlink(outside.c_str(), (planted + "/sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo((planted + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(RemoveFreshName(planted.c_str()), 0);
    EXPECT_FALSE(testsupport::Exists(planted));
    EXPECT_EQ(ReadFile(outside + "/keep"), "kept");
    // Nothing there is no failure; a link at the name goes, its target stays.
    EXPECT_EQ(RemoveFreshName(planted.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
    EXPECT_EQ(RemoveFreshName(planted.c_str()), 0);
    EXPECT_EQ(ReadFile(outside + "/keep"), "kept");
}

// The text replaces a directory with files in it, and never reaches the
// file a link at the name points to.
TEST_F(ReplaceFile, ReplacesAPlantedDirectoryOrLinkWithoutFollowing) {
    TempDir dir;
    std::string path = dir / "update_rate.log";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x");
    ASSERT_EQ(ReplaceFileText(path.c_str(), "5", 0644, false), ReplaceResult::kOk);
    EXPECT_EQ(ReadFile(path), "5");
    std::string victim = dir / "victim";
    WriteFile(victim, "root's own");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(OverwriteFileText(path.c_str(), "0"));
    ASSERT_EQ(ReplaceFileText(path.c_str(), "0", 0777, false), ReplaceResult::kOk);
    EXPECT_EQ(ReadFile(victim), "root's own");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "no group or other write";
    EXPECT_EQ(Names(dir.path()).size(), 2u) << "no temporary file is left";
}
