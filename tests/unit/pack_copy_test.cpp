// The run's one copy of the package: made fresh at /tmp/Program.bin through
// descriptors, read and checked from there, and never again from the source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/result_codes.h"
#include "foundation/shell.h"
#include "package/crc32.h"
#include "package/pack_copy.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class PackCopy : public PrivateTmp, public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UsePrivateTmp()) << "the tests of /tmp/Program.bin need a private /tmp"; }

    // A package of one member whose crcSum matches (or not).
    static std::string Package(bool bCrcRight = true, unsigned seed = 5) {
        std::string bytes = MakeHeader("", "DVR-A", 1);
        PutDesc(bytes, 0, "uImage", 3000, PACK_HEAD_SIZE);
        bytes += Pattern(3000, seed);
        uint32_t ulCrc = UPDATE_CrcCalc(reinterpret_cast<const uint8_t*>(bytes.data()) + PACK_HEAD_SIZE, 3000,
                                        UPDATE_CRC_INIT);
        const std::string version = "INNER$S$R0116P01$" + std::to_string(bCrcRight ? ulCrc : ulCrc + 1);
        std::memcpy(&bytes[0], version.data(), version.size());
        return bytes;
    }

    TempDir dir;
    const std::string source = dir / "Program.bin";
};

}  // namespace

TEST_F(PackCopy, PackageElsewhereIsCopiedFreshAndReadFromTheCopy) {
    const std::string bytes = Package();
    WriteFile(source, bytes);
    // Whatever stood at the copy's name is replaced, never written through.
    WriteFile(dir / "victim", "victim");
    std::filesystem::create_symlink(dir / "victim", UPDATE_PACKAGE_TMP_PATH);

    UPDATE_PACK_COPY_S stCopy;
    ASSERT_EQ(UPDATE_TakePackage(source.c_str(), &stCopy), 0);
    EXPECT_TRUE(stCopy.bCopied);
    EXPECT_TRUE(stCopy.bSourceElsewhere);
    EXPECT_EQ(ReadFile(dir / "victim"), "victim");
    const struct stat st = StatOf(UPDATE_PACKAGE_TMP_PATH);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(UPDATE_PACKAGE_TMP_PATH), bytes);
    EXPECT_EQ(stCopy.ullSize, bytes.size());
    EXPECT_EQ(stCopy.ulHeadBytes, std::size_t{PACK_HEAD_SIZE});
    EXPECT_EQ(std::memcmp(&stCopy.stHead, bytes.data(), PACK_HEAD_SIZE), 0);
    EXPECT_TRUE(UPDATE_PackCopyInPlace(stCopy));
    EXPECT_TRUE(UPDATE_IsOwnPackCopy(stCopy.fd.get()));

    // The source changes after the copy was taken: the copy does not.
    WriteFile(source, Package(true, 9));
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_VerifyPackCopy(&stCopy), 0) << log.Text();
    EXPECT_TRUE(stCopy.bVerified);
    EXPECT_EQ(ReadFile(UPDATE_PACKAGE_TMP_PATH), bytes);

    // The copy of a package that lies elsewhere does not outlive the run.
    UPDATE_DropPackCopy(stCopy);
    EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
}

TEST_F(PackCopy, TheToolsOwnCopyIsUsedAsItIs) {
    WriteFile(source, Package());
    UPDATE_PACK_COPY_S stFirst;
    ASSERT_EQ(UPDATE_TakePackage(source.c_str(), &stFirst), 0);
    // The relaunched tool is handed the copy: it takes the same file.
    UPDATE_PACK_COPY_S stSecond;
    ASSERT_EQ(UPDATE_TakePackage("/tmp//Program.bin", &stSecond), 0);
    EXPECT_FALSE(stSecond.bCopied);
    EXPECT_FALSE(stSecond.bSourceElsewhere);
    EXPECT_EQ(stSecond.ino, stFirst.ino);
    UPDATE_DropPackCopy(stSecond);
    EXPECT_TRUE(Exists(UPDATE_PACKAGE_TMP_PATH)) << "not this run's copy to remove";
}

TEST_F(PackCopy, AFileOthersCouldHaveWrittenIsCopiedOverItself) {
    const std::string bytes = Package();
    const struct {
        const char* name;
        mode_t mode;
    } cases[] = {{"readable by all", 0644}, {"writable by all", 0666}, {"group bit", 0610}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
        WriteFile(UPDATE_PACKAGE_TMP_PATH, bytes);
        ASSERT_EQ(::chmod(UPDATE_PACKAGE_TMP_PATH, c.mode), 0);
        const ino_t ulFetched = StatOf(UPDATE_PACKAGE_TMP_PATH).st_ino;
        UPDATE_PACK_COPY_S stCopy;
        ASSERT_EQ(UPDATE_TakePackage(UPDATE_PACKAGE_TMP_PATH, &stCopy), 0);
        EXPECT_TRUE(stCopy.bCopied);
        EXPECT_FALSE(stCopy.bSourceElsewhere);
        const struct stat st = StatOf(UPDATE_PACKAGE_TMP_PATH);
        EXPECT_NE(st.st_ino, ulFetched) << "a new file took the name";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(UPDATE_PACKAGE_TMP_PATH), bytes);
        // A fetched package keeps its place (as its fetched file would).
        UPDATE_DropPackCopy(stCopy);
        EXPECT_TRUE(Exists(UPDATE_PACKAGE_TMP_PATH));
    }
}

TEST_F(PackCopy, CrcIsCheckedOverTheCopy) {
    WriteFile(source, Package(false));
    UPDATE_PACK_COPY_S stCopy;
    ASSERT_EQ(UPDATE_TakePackage(source.c_str(), &stCopy), 0);
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_VerifyPackCopy(&stCopy), UPDATE_CRC_MISMATCH);
    EXPECT_FALSE(stCopy.bVerified);
    EXPECT_NE(log.Text().find("update check crc failed.\n"), std::string::npos) << log.Text();

    // A replaced /tmp/Program.bin is no longer the copy.
    (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
    WriteFile(UPDATE_PACKAGE_TMP_PATH, Package());
    EXPECT_FALSE(UPDATE_PackCopyInPlace(stCopy));
}

TEST_F(PackCopy, MissingSourceFails) {
    UPDATE_PACK_COPY_S stCopy;
    EXPECT_EQ(UPDATE_TakePackage((dir / "none").c_str(), &stCopy), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
}
