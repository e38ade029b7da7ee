// The run's one copy of the package: made fresh at /tmp/Program.bin through
// descriptors, read and checked from there, and never again from the source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/result_codes.h"
#include "board/layout.h"
#include "foundation/shell.h"
#include "package/crc32.h"
#include "package/location.h"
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
    void SetUp() override {
        ASSERT_TRUE(UsePrivateTmp()) << "the tests of /tmp/Program.bin need a private /tmp";
        // The private /tmp lives as long as the test process: a copy an
        // earlier case left there must not stand in this case's way.
        (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
    }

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

// The copy computes the digests the checks compare as it writes; the
// tool's own copy, taken as it is, is read once for them by the check.
TEST_F(PackCopy, TheCopysDigestsAreThoseOfItsBytes) {
    const std::string bytes = Package();
    WriteFile(source, bytes);
    UPDATE_PACK_COPY_S stCopy;
    ASSERT_EQ(UPDATE_TakePackage(source.c_str(), &stCopy), 0);
    ASSERT_TRUE(stCopy.stDigests.bValid);
    EXPECT_EQ(stCopy.stDigests.ullBytes, bytes.size());
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_CountPackCrc(stCopy.fd.get(), &ulCrc), 0);
    EXPECT_EQ(stCopy.stDigests.ulCrc, ulCrc);

    UPDATE_PACK_COPY_S stOwn;
    ASSERT_EQ(UPDATE_TakePackage(UPDATE_PACKAGE_TMP_PATH, &stOwn), 0);
    ASSERT_FALSE(stOwn.bCopied);
    EXPECT_FALSE(stOwn.stDigests.bValid) << "nothing offered for this file";
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_VerifyPackCopy(&stOwn), 0) << log.Text();
    EXPECT_TRUE(stOwn.stDigests.bValid);
    EXPECT_EQ(stOwn.stDigests.ulCrc, ulCrc);
    EXPECT_EQ(log.Count("Read head crc: " + std::to_string(ulCrc) + ", count file crc: " + std::to_string(ulCrc)), 1u);
}

// Digests a download offered for the very file it wrote are used; a file
// changed since is read again, and a wrong CRC is still caught.
TEST_F(PackCopy, OfferedDigestsOfTheDownloadedFile) {
    WriteFile(source, Package(false));
    UPDATE_PACK_COPY_S stFirst;
    ASSERT_EQ(UPDATE_TakePackage(source.c_str(), &stFirst), 0);
    UPDATE_PACK_DIGESTS_S stOffered = stFirst.stDigests;
    UPDATE_OfferPackDigests(stFirst.fd.get(), stOffered);
    UPDATE_PACK_COPY_S stOwn;
    ASSERT_EQ(UPDATE_TakePackage(UPDATE_PACKAGE_TMP_PATH, &stOwn), 0);
    ASSERT_TRUE(stOwn.stDigests.bValid);
    EXPECT_EQ(stOwn.stDigests.ulCrc, stOffered.ulCrc);
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_VerifyPackCopy(&stOwn), UPDATE_CRC_MISMATCH);
    EXPECT_NE(log.Text().find("update check crc failed.\n"), std::string::npos);
}

// A source that is no regular file is refused before anything is read or
// written: a FIFO without a writer does not block, /dev/zero does not fill
// /tmp, a directory is no package.
TEST_F(PackCopy, ASourceThatIsNoRegularFileIsRefused) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "Program.bin.link";
    std::filesystem::create_symlink("/dev/zero", link);
    const struct {
        const char* name;
        std::string path;
        const char* kind;
        int iErrno;
    } cases[] = {{"FIFO", fifo, "a FIFO", EINVAL},
                 {"link to /dev/zero", link, "a character device", EINVAL},
                 {"directory", dir.path(), "a directory", EISDIR}};
    (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchLog log(dir);
        UPDATE_PACK_COPY_S stCopy;
        EXPECT_EQ(UPDATE_TakePackage(c.path.c_str(), &stCopy), -1);
        EXPECT_EQ(errno, c.iErrno);
        EXPECT_EQ(log.Count("package " + c.path + " is " + c.kind + ", not a regular file: refused"), 1u) << log.Text();
        EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
        EXPECT_FALSE(stCopy.fd);
    }
}

// No package of the board is larger than its flash map: a larger source is
// refused before it is copied.
TEST_F(PackCopy, ASourceLargerThanTheBoardsLargestPackageIsRefused) {
    UseBoard(0);
    const uint64_t ullLargest = UPDATE_LargestPackage(g_pstFlashLayout);
    ASSERT_GT(ullLargest, 0u);
    for (uint64_t ullSize : {ullLargest + 1, ullLargest}) {
        SCOPED_TRACE(ullSize);
        (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
        WriteFile(source, Package());
        ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(ullSize)), 0);  // sparse
        ScratchLog log(dir);
        UPDATE_PACK_COPY_S stCopy;
        const int iRet = UPDATE_TakePackage(source.c_str(), &stCopy);
        if (ullSize > ullLargest) {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(log.Count("is larger than the largest package of this board (" + std::to_string(ullLargest) +
                                " bytes): refused"),
                      1u)
                << log.Text();
            EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
        } else {
            EXPECT_EQ(iRet, 0) << log.Text();
            EXPECT_EQ(stCopy.ullSize, ullSize);
            UPDATE_DropPackCopy(stCopy);
        }
    }
}
