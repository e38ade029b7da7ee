// The OEM archive: unpacked below the unpack directory only, each known
// member handed to the device's tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "custom/oem.h"
#include "custom/zip_check.h"
#include "custom_fixture.h"
#include "test_support.h"

namespace {

using customtest::FakeTools;
using customtest::MakeZip;
using customtest::UnicodePath;
using customtest::ZipMember;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

bool NoNvram(const char*, char*, std::size_t) { return false; }

bool Logged(const std::vector<std::string>& messages, const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
}

TEST(ZipNames, OnlyNamesBelowTheTargetAreSafe) {
    struct Row {
        std::string name;
        int safe;
    } rows[] = {
        {"oem/manuinfo.txt", 1}, {"oem/", 1},           {"manuinfo.txt", 1},       {"oem/..x", 1},
        {"oem/x..", 1},          {"oem/./a", 1},         {"../x", 0},               {"oem/../../etc/x", 0},
        {"/etc/passwd", 0},      {"oem/..\\..\\x", 0},  {"\\x", 0},                {"..", 0},
        {"oem/..", 0},           {"", 0},                {std::string("a\0b", 3), 0},
    };
    for (const Row& r : rows) EXPECT_EQ(UPDATE_IsSafeZipName(r.name.data(), r.name.size()), r.safe) << r.name;
}

TEST(ZipCheck, RefusesArchivesThatCouldWriteOutsideTheTarget) {
    std::vector<ZipMember> good = {{"oem/", ""}, {"oem/manuinfo.txt", "A:1\n"}};
    ZipMember withDescriptor{"oem/res.zip", "bundle"};
    withDescriptor.descriptor = true;
    ZipMember link{"oem/link", "/etc"};
    link.symlink = true;
    ZipMember renamed{"oem/a.txt", "x"};
    renamed.localName = "../a.txt";
    ZipMember hidden{"../hidden.txt", "x"};
    // Names in Info-ZIP's Unicode Path fields, which its unzip writes under.
    auto unicode = [](const std::string& central, const std::string& local) {
        ZipMember m{"oem/c.txt", "c"};
        if (!central.empty()) m.centralExtra = UnicodePath(m.name, central);
        if (!local.empty()) m.localExtra = UnicodePath(m.name, local);
        return m;
    };
    ZipMember otherFields = unicode("oem/c.txt", "oem/c.txt");
    otherFields.centralExtra = std::string("UT\x05\x00\x03\x00\x00\x00\x00", 9) + otherFields.centralExtra + "\0\0";
    ZipMember overrun{"oem/c.txt", "c"};
    overrun.localExtra = std::string("UT\x09\x00\x03\x00\x00\x00", 8);
    ZipMember version2 = unicode("", "");
    version2.centralExtra = UnicodePath(version2.name, "oem/c.txt", 2);
    ZipMember shortField = unicode("", "");
    shortField.centralExtra = std::string("\x75\x70\x02\x00\x01\x00", 6);
    struct Row {
        const char* what;
        std::string zip;
        int expect;
        std::string bad;
    } rows[] = {
        {"plain members", MakeZip(good), 0, ""},
        {"member with a data descriptor", MakeZip({good[1], withDescriptor}), 0, ""},
        {"no members", MakeZip({}), 0, ""},
        {"parent directory", MakeZip({good[1], {"oem/../../x.txt", "x"}}), -1, "oem/../../x.txt"},
        {"absolute path", MakeZip({{"/tmp/x.txt", "x"}}), -1, "/tmp/x.txt"},
        {"symbolic link", MakeZip({good[0], link}), -1, "oem/link"},
        {"local header names another path", MakeZip({renamed}), -1, "../a.txt"},
        {"entry hidden from the central directory", MakeZip(good, &hidden), -1, ""},
        {"not a zip archive", "just some text, no archive at all", -1, ""},
        {"Unicode Path agrees in both headers", MakeZip({unicode("oem/c.txt", "oem/c.txt")}), 0, ""},
        {"Unicode Path among other extra fields", MakeZip({otherFields}), 0, ""},
        {"central Unicode Path leaves the target", MakeZip({unicode("/tmp/escaped_c", "")}), -1, "/tmp/escaped_c"},
        {"central Unicode Path names another member", MakeZip({unicode("oem/d.txt", "")}), -1, "oem/d.txt"},
        {"local Unicode Path differs", MakeZip({unicode("", "oem/../../x")}), -1, "oem/../../x"},
        {"headers' Unicode Paths differ", MakeZip({unicode("oem/c.txt", "oem/e.txt")}), -1, "oem/e.txt"},
        {"extra field runs past its block", MakeZip({overrun}), -1, "oem/c.txt"},
        {"Unicode Path of an unknown version", MakeZip({version2}), -1, "oem/c.txt"},
        {"Unicode Path too short to read", MakeZip({shortField}), -1, "oem/c.txt"},
        {"cut archive", MakeZip(good).substr(0, 40), -1, ""},
    };
    for (const Row& r : rows) {
        TempDir dir;
        WriteFile(dir / "a.zip", r.zip);
        char bad[64] = "unset";
        EXPECT_EQ(UPDATE_CheckZipMembers((dir / "a.zip").c_str(), bad, sizeof(bad)), r.expect) << r.what;
        EXPECT_EQ(std::string(bad), r.bad) << r.what;
    }
}

TEST(ZipCheck, AcceptsAnArchiveMadeByZip) {
    TempDir dir;
    mkdir((dir / "oem").c_str(), 0755);
    WriteFile(dir / "oem/manuinfo.txt", std::string(5000, 'm'));
    WriteFile(dir / "oem/res.zip", "resource bundle");
    auto r = testsupport::RunCapture("cd '" + dir.path() + "' && zip -qr a.zip oem && echo ok");
    ASSERT_EQ(r.output, "ok\n") << "zip is needed for this test";
    char bad[64];
    EXPECT_EQ(UPDATE_CheckZipMembers((dir / "a.zip").c_str(), bad, sizeof(bad)), 0);
    // Written to a pipe: sizes in data descriptors.
    r = testsupport::RunCapture("cd '" + dir.path() + "' && zip -q -fz- - oem/manuinfo.txt | cat > b.zip && echo ok");
    ASSERT_EQ(r.output, "ok\n");
    EXPECT_EQ(UPDATE_CheckZipMembers((dir / "b.zip").c_str(), bad, sizeof(bad)), 0);
}

// An unpack directory standing for /tmp with its oem directory.
struct Place {
    TempDir dir;
    std::string oem = dir / "oem";
    std::string zip = dir / "custom.zip";
    UPDATE_CUSTOM_ENV_S env{dir.path().c_str(), oem.c_str(), NoNvram};
};

TEST(LoadCustom, ArchiveWithOnlyManufacturingInfo) {
    Place p;
    FakeTools tools(p.dir);
    WriteFile(p.zip, MakeZip({{"oem/", ""}, {"oem/manuinfo.txt", "VENDOR:Acme\n"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 0);
    EXPECT_EQ(tools.Calls(), "loadtools " + p.oem + "/manuinfoTmp.txt ManuInfo\n");
    EXPECT_EQ(tools.Kept("ManuInfo"), "VENDOR:Acme\n");
}

TEST(LoadCustom, EveryKnownMemberReachesTheDeviceInOrder) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"},
                              {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
                              {"oem/bootlogo_non.gz", "logo bytes"},
                              {"oem/res.zip", "bundle bytes"},
                              {"oem/other.bin", "ignored"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 0);
    std::string tmp = p.dir.path();
    EXPECT_EQ(tools.Calls(), "loadtools " + p.oem + "/manuinfoTmp.txt ManuInfo\n"
                             "loadtools " + p.oem + "/cfginfo.txt CfgInfo\n"
                             "flash_tool w " + tmp + "/bootlogo_non.gz\n"
                             "flash_tool w " + tmp + "/res_compress.tar.gz\n");
    EXPECT_EQ(tools.Kept("CfgInfo"), "@@\r\n$$\r\n");
    EXPECT_EQ(tools.Kept("bootlogo_non.gz"), "logo bytes");
    // The logo was moved out of the oem directory.
    EXPECT_FALSE(Exists(p.oem + "/bootlogo_non.gz"));
    // The bundle is handed over as a gzip tar holding only res.zip, which
    // itself stays packed.
    auto list = testsupport::RunCapture("tar tzf '" + tmp + "/rec/res_compress.tar.gz'");
    EXPECT_EQ(list.output, "res.zip\n");
    auto member = testsupport::RunCapture("tar xzOf '" + tmp + "/rec/res_compress.tar.gz' res.zip");
    EXPECT_EQ(member.output, "bundle bytes");
    EXPECT_TRUE(Exists(p.oem + "/res.zip"));
    auto messages = log.Messages();
    EXPECT_EQ(messages.front(), "mkdir -p " + p.oem + ";unzip " + p.zip + " -d " + tmp + " .");
    EXPECT_TRUE(Logged(messages, "flash_tool w " + tmp + "/res_compress.tar.gz"));
}

TEST(LoadCustom, FailingManufacturingInfoWithAGoodBundleReturns0) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    setenv("FAIL_LOADTOOLS", "ManuInfo", 1);
    WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"}, {"oem/res.zip", "bundle"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 0);
    EXPECT_TRUE(Logged(log.Messages(), "UPDATE_LoadManuInfo failed."));
    EXPECT_TRUE(tools.HasKept("res_compress.tar.gz"));
}

// The result stays the bundle's; the first failing step (the fakes fail
// with 3) is reported beside it, after the later steps have run.
TEST(LoadCustom, FirstFailingStepIsReportedBesideTheResult) {
    struct Case {
        const char* pszEnv;  // null: nothing fails
        const char* pszValue;
        int iFirst;
    } const cases[] = {
        {"FAIL_LOADTOOLS", "ManuInfo", 3},
        {"FAIL_FLASH_TOOL", "bootlogo_non.gz", 3},
        {nullptr, "", 0},
    };
    for (const Case& c : cases) {
        Place p;
        FakeTools tools(p.dir);
        if (c.pszEnv) setenv(c.pszEnv, c.pszValue, 1);
        WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"}, {"oem/bootlogo_non.gz", "logo"},
                                  {"oem/res.zip", "bundle"}}));
        int iFirst = 12345;
        EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str(), &iFirst), 0) << c.pszValue;
        EXPECT_EQ(iFirst, c.iFirst) << c.pszValue;
        EXPECT_TRUE(tools.HasKept("res_compress.tar.gz")) << c.pszValue;
    }
}

TEST(LoadCustom, BundleResultIsTheResult) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    setenv("FAIL_FLASH_TOOL", "res_compress.tar.gz", 1);
    WriteFile(p.zip, MakeZip({{"oem/res.zip", "bundle"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 3);
    EXPECT_TRUE(Logged(log.Messages(), "UPDATE_LoadLogoFile res.zip failed."));
}

TEST(LoadCustom, MembersOutsideOemAreUnpackedButNotHandled) {
    Place p;
    FakeTools tools(p.dir);
    WriteFile(p.zip, MakeZip({{"manuinfo.txt", "A:1\n"}, {"res.zip", "bundle"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 0);
    EXPECT_EQ(tools.Calls(), "");
    EXPECT_EQ(ReadFile(p.dir / "manuinfo.txt"), "A:1\n");
}

TEST(LoadCustom, EscapingMemberStopsTheWholeArchive) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    // Would land beside the unpack directory.
    std::string base = p.dir.path().substr(p.dir.path().rfind('/') + 1);
    std::string escape = "../" + base + "-escaped.txt";
    std::string outside = p.dir.path() + "-escaped.txt";
    WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"}, {escape, "x"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), -1);
    EXPECT_FALSE(Exists(outside));
    std::remove(outside.c_str());
    EXPECT_FALSE(Exists(p.oem + "/manuinfo.txt"));
    EXPECT_EQ(tools.Calls(), "");
    auto messages = log.Messages();
    EXPECT_TRUE(Logged(messages, "custom member " + escape + " leaves " + p.dir.path() + "."));
    EXPECT_EQ(messages.back(), "tar file " + p.zip + " failed.");
}

// Info-ZIP's unzip writes a member under its Unicode Path name: an archive
// whose standard names all stay below the target but whose Unicode Path
// leaves it is refused before unzip runs.
TEST(LoadCustom, UnicodePathNamesAreCheckedBeforeUnpacking) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    std::string outside = p.dir.path() + "-escaped_c";
    ZipMember m{"oem/c.txt", "x"};
    m.centralExtra = UnicodePath(m.name, outside);
    m.localExtra = m.centralExtra;
    WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"}, m}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), -1);
    EXPECT_FALSE(Exists(outside));
    std::remove(outside.c_str());
    EXPECT_FALSE(Exists(p.oem + "/c.txt"));
    EXPECT_FALSE(Exists(p.oem + "/manuinfo.txt"));
    EXPECT_EQ(tools.Calls(), "");
    EXPECT_TRUE(Logged(log.Messages(), "custom member " + outside + " leaves " + p.dir.path() + "."));
}

TEST(LoadCustom, UnpackFailureReturnsItsStatus) {
    Place p;
    FakeTools tools(p.dir);
    testsupport::ScratchLog log(p.dir);
    tools.Script("unzip", "exit 9\n");
    WriteFile(p.zip, MakeZip({{"oem/manuinfo.txt", "A:1\n"}}));
    EXPECT_EQ(UPDATE_LoadCustomIn(p.env, p.zip.c_str()), 9);
    EXPECT_EQ(tools.Calls(), "");
    EXPECT_EQ(log.Messages().back(), "tar file " + p.zip + " failed.");
}

TEST(LoadLogoAndRes, AbsentMembersRunNothing) {
    Place p;
    FakeTools tools(p.dir);
    mkdir(p.oem.c_str(), 0755);
    EXPECT_EQ(UPDATE_LoadLogoFile(p.env, "bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile(p.env, "res.zip"), 0);
    EXPECT_EQ(tools.Calls(), "");
}

// A file left by an earlier pass never stands in for a member whose
// preparation failed: flash_tool then finds no file and fails.
TEST(LoadLogoAndRes, StaleFilesOfAnEarlierPassAreNotHandedOver) {
    Place p;
    FakeTools tools(p.dir);
    mkdir(p.oem.c_str(), 0755);
    WriteFile(p.oem + "/bootlogo_non.gz", "new logo");
    WriteFile(p.oem + "/res.zip", "new bundle");
    WriteFile(p.dir / "bootlogo_non.gz", "old logo");
    WriteFile(p.dir / "res_compress.tar.gz", "old bundle");
    tools.Script("mv", "exit 1\n");
    tools.Script("tar", "exit 2\n");
    EXPECT_EQ(UPDATE_LoadLogoFile(p.env, "bootlogo_non.gz"), 1);
    EXPECT_EQ(UPDATE_LoadResFile(p.env, "res.zip"), 1);
    EXPECT_FALSE(tools.HasKept("bootlogo_non.gz"));
    EXPECT_FALSE(tools.HasKept("res_compress.tar.gz"));
}

}  // namespace
