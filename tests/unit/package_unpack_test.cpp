// Copying a member out of a package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/pack_format.h"
#include "package/unpack.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

// Header, then a small member, one longer than the copy buffer, and a last one.
struct Package {
    std::string a = Pattern(1000, 1);
    std::string b = Pattern(PACK_IO_BUF_SIZE + 4321, 2);
    std::string c = Pattern(50, 3);
    uint32_t offA = PACK_HEAD_SIZE;
    uint32_t offB = offA + 1000;
    uint32_t offC = offB + static_cast<uint32_t>(b.size());
    std::string Bytes() const { return MakeHeader("v", "B", 3) + a + b + c; }
};

// Restores the process umask.
class Umask {
public:
    explicit Umask(mode_t mask) : m_prev(::umask(mask)) {}
    ~Umask() { ::umask(m_prev); }

private:
    mode_t m_prev;
};

// A scratch folder with the package in it as Program.bin.
class UnpackFile : public ::testing::Test {
protected:
    void SetUp() override { WriteFile(bin, pack.Bytes()); }

    TempDir dir;
    const Package pack{};
    const std::string bin = dir / "Program.bin";
};

}  // namespace

TEST_F(UnpackFile, CopiesExactlyTheMember) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"length 0 gives an empty file", pack.offB, 0, ""},
        {"member followed by another", pack.offA, 1000, pack.a},
        {"member longer than the copy buffer", pack.offB, static_cast<uint32_t>(pack.b.size()), pack.b},
        {"member running past the end of the package", pack.offC, 500, pack.c},
        {"offset beyond the end of the package", pack.offC + 4096, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "member";
        EXPECT_EQ(UPDATE_UnpackFile(bin.c_str(), c.offset, c.length, out.c_str()), 0);
        const std::string got = ReadFile(out);
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected);
    }
}

// A package larger than 2 GiB (sparse: only the members hold data): member
// offsets from 0x80000000 up are read where they say.
TEST_F(UnpackFile, MembersFromTwoGiBUp) {
    // Written over the small package.
    const std::string a = Pattern(700, 4);
    const std::string b = Pattern(PACK_IO_BUF_SIZE + 100, 5);
    const uint32_t offA = 0x80000000u;
    const uint32_t offB = 0xFFFFFFFFu - static_cast<uint32_t>(b.size()) + 1;  // ends at 4 GiB
    {
        const int iFd = ::open(bin.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(iFd, 0);
        const std::string head = MakeHeader("v", "B", 2);
        EXPECT_EQ(::pwrite(iFd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(::pwrite(iFd, a.data(), a.size(), static_cast<off_t>(offA)), static_cast<ssize_t>(a.size()));
        EXPECT_EQ(::pwrite(iFd, b.data(), b.size(), static_cast<off_t>(offB)), static_cast<ssize_t>(b.size()));
        ::close(iFd);
    }
    const std::string out = dir / "member";
    ASSERT_EQ(UPDATE_UnpackFile(bin.c_str(), offA, static_cast<uint32_t>(a.size()), out.c_str()), 0);
    EXPECT_TRUE(ReadFile(out) == a);
    ASSERT_EQ(UPDATE_UnpackFile(bin.c_str(), offB, static_cast<uint32_t>(b.size()), out.c_str()), 0);
    EXPECT_TRUE(ReadFile(out) == b);
}

TEST_F(UnpackFile, TruncatesAnExistingFileAndMakesItExecutable) {
    const std::string out = dir / "busybox";
    WriteFile(out, std::string(100000, 'z'));

    Umask mask(022);
    EXPECT_EQ(UPDATE_UnpackFile(bin.c_str(), pack.offC, 50, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), pack.c);

    const std::string fresh = dir / "fresh";
    EXPECT_EQ(UPDATE_UnpackFile(bin.c_str(), pack.offA, 1000, fresh.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UnpackFile, FailuresLogAndReturnMinusOne) {
    const std::string out = dir / "out";
    const std::string missing = dir / "missing.bin";
    const std::string badOut = dir / "no/such/dir/out";

    struct Case {
        const char* name;
        std::string package;
        std::string output;
        std::string message;
        bool outputMade;
    };
    const Case cases[] = {
        {"package missing", missing, out, "Get Binfile: " + missing + " failed\n", false},
        {"output cannot be created", bin, badOut, "open pszUnpackFileName file:" + badOut + ". fail\n", false},
        // A directory opens for reading but gives a read error.
        {"package unreadable", dir.path(), out, "read bin file fail\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(out.c_str());
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_UnpackFile(c.package.c_str(), 0, 100, c.output.c_str()), -1);
        EXPECT_EQ(log.Count(c.message), 1u) << log.Text();
        EXPECT_EQ(::access(c.output.c_str(), F_OK) == 0, c.outputMade);
    }
}
