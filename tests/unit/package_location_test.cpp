// Where a package lies: directory part and the relocation rule. The
// file-system cases (tmpfs, vfat, ext4) need real mounts and run on the test
// device.
#include "package/location.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

TEST(Location, GetPackDirCases) {
    const std::string long600 = "/" + std::string(598, 'd') + "/";
    struct Case {
        std::string path;
        std::size_t size;
        int result;
        const char* dir;
        std::string message;  // empty: nothing logged
    };
    const Case cases[] = {
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"Program.bin", 512, 0, ".", ""},
        {"Program.bin", 2, 0, ".", ""},
        {"/tmp/Program.bin", 512, 0, "/tmp/", ""},
        {"/a/Program.bin.old/Program.bin", 512, 0, "/a/", ""},
        {"/ab/Program.bin", 5, 0, "/ab/", ""},
        {"/ab/Program.bin", 4, -1, nullptr, "update invalid bin file /ab/Program.bin (unexpected size 4, max 3).\n"},
        {long600 + "Program.bin", 512, -1, nullptr,
         "update invalid bin file " + long600 + "Program.bin (unexpected size 600, max 511).\n"},
        {"/mnt/usb/program.bin", 512, -1, nullptr, "update invalid bin file /mnt/usb/program.bin (no Program.bin).\n"},
        {"/mnt/usb/Program.bin", 1, -1, nullptr, ""},
        {"/mnt/usb/Program.bin", 0, -1, nullptr, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " size " + std::to_string(c.size));
        char szDir[600];
        std::memset(szDir, 'q', sizeof(szDir));
        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_GetPackDir(c.path.c_str(), szDir, c.size), c.result);
        if (c.dir) {
            EXPECT_STREQ(szDir, c.dir);
        }
        if (c.message.empty()) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_EQ(log.Count(c.message), 1u) << log.Text();
        }
        if (c.result != 0) {
            EXPECT_EQ(szDir[0], 'q') << "nothing written on failure";
        }
    }
}

TEST(Location, TmpProgramBinNeverRelocates) {
    TempDir dir;
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);
    EXPECT_EQ(log.Text(), "") << "the file system is not even looked at";
}

TEST(Location, UnknownFileSystemMeansRelocate) {
    TempDir dir;
    ScratchLog log(dir);
    const std::string missing = dir / "usb/Program.bin";
    EXPECT_EQ(UPDATE_IsInMemFs(missing.c_str()), 0);
    EXPECT_EQ(UPDATE_NeedRelocate(missing.c_str()), 1);
    EXPECT_EQ(log.Count("update check fs of file " + missing + " error No such file or directory.\n"), 2u);
}
