// The languages of the capability file carried into configuration info.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "custom/language.h"
#include "custom_fixture.h"
#include "test_support.h"

namespace {

using customtest::FakeTools;
using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Devcap(const std::string& support, const std::string& current) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <Video Channels=\"16\"/>\n";
    if (!support.empty()) xml += "  <Custom><ACustomCfg Vendor=\"x\" SupportLanguage=\"" + support + "\"/></Custom>\n";
    if (!current.empty()) xml += "  <Ui>\n    <CurLanguage>\n      " + current + "\n    </CurLanguage>\n  </Ui>\n";
    return xml + "</DevCap>\n";
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// Runs the language step on a capability file; returns what loadtools was
// given ("" when it was not run) and the log messages.
struct Outcome {
    std::string loaded;
    std::vector<std::string> messages;
    bool cfgLeft;
};

Outcome RunLanguageStep(const std::string& xml, const char* failLoad = nullptr) {
    TempDir dir;
    FakeTools tools(dir);
    testsupport::ScratchLog log(dir);
    if (failLoad) setenv("FAIL_LOADTOOLS", failLoad, 1);
    std::string xmlPath = dir / "devcap.xml";
    std::string cfgPath = dir / "cfginfo.txt";
    if (!xml.empty()) WriteFile(xmlPath, xml);
    UPDATE_LoadLanguageIn(xmlPath.c_str(), cfgPath.c_str());
    Outcome o{tools.HasKept("CfgInfo") ? tools.Kept("CfgInfo") : "", log.Messages(), Exists(cfgPath)};
    for (auto& m : o.messages) {
        auto at = m.find(dir.path());
        if (at != std::string::npos) m.replace(at, dir.path().size(), "DIR");
    }
    return o;
}

TEST(LoadLanguage, SupportedCurrentLanguageIsLoadedAsConfigurationInfo) {
    struct Row {
        const char* support;
        const char* current;
        std::vector<std::string> lines;
    } rows[] = {
        {"3,0,0,0", "1", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:3,0,0,0", "$$"}},
        {"4294967295,1", "0", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:ffffffff,1,0,0", "$$"}},
        {"2147483648", "31", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:VN", "SUPPORT_LANGUAGE:80000000,0,0,0", "$$"}},
        // 257 is cut to 8 bits: id 1
        {"2", "257", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:2,0,0,0", "$$"}},
        // the rows after the duplicate DU row
        {"1107296256", "25", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:HU", "SUPPORT_LANGUAGE:42000000,0,0,0", "$$"}},
        {"1107296256", "30", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:SER", "SUPPORT_LANGUAGE:42000000,0,0,0", "$$"}},
        // a fifth number is ignored
        {"8388608,0,0,0,7", "23", {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:DU", "SUPPORT_LANGUAGE:800000,0,0,0", "$$"}},
        // a supported id without a code: no default line
        {"0,256", "40", {"@@", "E_CONFIG_VER:1.00", "SUPPORT_LANGUAGE:0,100,0,0", "$$"}},
        // an empty piece keeps its word's place
        {"0,,1", "64", {"@@", "E_CONFIG_VER:1.00", "SUPPORT_LANGUAGE:0,0,1,0", "$$"}},
        {"0,0,0,2147483648", "127", {"@@", "E_CONFIG_VER:1.00", "SUPPORT_LANGUAGE:0,0,0,80000000", "$$"}},
    };
    for (const Row& r : rows) {
        Outcome o = RunLanguageStep(Devcap(r.support, r.current));
        EXPECT_EQ(o.loaded, Lines(r.lines)) << r.support << " / " << r.current;
        EXPECT_FALSE(o.cfgLeft);
        ASSERT_FALSE(o.messages.empty());
        EXPECT_EQ(o.messages.front().rfind("Get xml language default:", 0), 0u) << o.messages.front();
        EXPECT_EQ(o.messages.back(), "loadtools DIR/cfginfo.txt CfgInfo");
    }
    Outcome o = RunLanguageStep(Devcap("3,0,0,0", "1"));
    EXPECT_EQ(o.messages.front(), "Get xml language default:1, support:3,0,0,0.");
}

TEST(LoadLanguage, NothingIsWrittenWithoutASupportedCurrentLanguage) {
    struct Row {
        const char* what;
        std::string xml;
        std::vector<std::string> messages;
    } rows[] = {
        {"current not in the set", Devcap("3", "2"), {"Default language(2) is not in support language(3/0/0/0)."}},
        {"neither element", Devcap("", ""),
         {"A custom node is NULL.", "Current language node is NULL.", "Default and support language are inexistence."}},
        {"128 is never supported", Devcap("4294967295,4294967295,4294967295,4294967295", "128"),
         {"Default language(128) is not in support language(4294967295/4294967295/4294967295/4294967295)."}},
        {"255 means none", Devcap("1", "255"), {"Default language(255) is not in support language(1/0/0/0)."}},
        {"no set", Devcap("", "1"), {"A custom node is NULL.", "Default language(1) is not in support language(0/0/0/0)."}},
        {"no current", Devcap("1", ""), {"Current language node is NULL.", "Default language(255) is not in support language(1/0/0/0)."}},
        {"no file", "", {"DIR/devcap.xml inexistence"}},
        {"not XML", "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap>", {"XmlNode is NULL."}},
        {"attribute without a value", "<ACustomCfg SupportLanguage", {"XmlNode is NULL."}},
        {"only white space", "\n  \n", {"XmlNode is NULL."}},
    };
    for (const Row& r : rows) {
        Outcome o = RunLanguageStep(r.xml);
        EXPECT_EQ(o.loaded, "") << r.what;
        EXPECT_FALSE(o.cfgLeft) << r.what;
        EXPECT_EQ(o.messages, r.messages) << r.what;
    }
}

// Without an XML declaration a document may have several top-level nodes;
// the elements are found in any of them.
TEST(LoadLanguage, ElementsAreFoundInEveryTopLevelNode) {
    Outcome o = RunLanguageStep("words first <Video/>\n<ACustomCfg SupportLanguage=\"3\"/>\n<Ui><CurLanguage>1</CurLanguage></Ui>\n");
    EXPECT_EQ(o.loaded, RunLanguageStep(Devcap("3", "1")).loaded);
    EXPECT_NE(o.loaded, "");
}

TEST(LoadLanguage, LoaderFailureIsReportedAndTheFileRemoved) {
    Outcome o = RunLanguageStep(Devcap("3", "1"), "CfgInfo");
    EXPECT_NE(o.loaded, "");
    EXPECT_FALSE(o.cfgLeft);
    EXPECT_EQ(o.messages.back(), "Failed to load DIR/cfginfo.txt, 3.");
}

TEST(LoadLanguage, UnwritableConfigurationFileRunsNoLoader) {
    TempDir dir;
    FakeTools tools(dir);
    testsupport::ScratchLog log(dir);
    std::string xmlPath = dir / "devcap.xml";
    std::string cfgPath = dir / "missing/cfginfo.txt";
    WriteFile(xmlPath, Devcap("3", "1"));
    UPDATE_LoadLanguageIn(xmlPath.c_str(), cfgPath.c_str());
    EXPECT_EQ(tools.Calls(), "");
    EXPECT_EQ(log.Messages().back(), "Failed to open " + cfgPath + ".");
    // The language reading names its own module in the log.
    EXPECT_NE(log.Text().find("[update_comm "), std::string::npos);
}

TEST(GetXmlLanguage, OutputsAreTouchedOnlyOnSuccess) {
    TempDir dir;
    std::string path = dir / "devcap.xml";
    uint32_t mask[4] = {7, 7, 7, 7};
    uint8_t cur = 99;
    WriteFile(path, Devcap("3", "2"));
    EXPECT_EQ(UPDATE_GetXmlLanguage(path.c_str(), mask, &cur), -1);
    EXPECT_EQ(cur, 99);
    EXPECT_EQ(mask[0], 7u);
    WriteFile(path, Devcap("0,0,0,1", "96"));
    EXPECT_EQ(UPDATE_GetXmlLanguage(path.c_str(), mask, &cur), 0);
    EXPECT_EQ(cur, 96);
    EXPECT_EQ(mask[0], 0u);
    EXPECT_EQ(mask[3], 1u);
}

TEST(LanguageHelpers, MaskBitsCodesAndConversion) {
    uint32_t words[4] = {0x80000001u, 0, 0, 0x80000000u};
    EXPECT_EQ(UPDATE_IsLangSupported(words, 0), 1);
    EXPECT_EQ(UPDATE_IsLangSupported(words, 31), 1);
    EXPECT_EQ(UPDATE_IsLangSupported(words, 32), 0);
    EXPECT_EQ(UPDATE_IsLangSupported(words, 127), 1);
    EXPECT_EQ(UPDATE_IsLangSupported(words, 128), 0);
    EXPECT_EQ(UPDATE_IsLangSupported(words, 255), 0);
    EXPECT_EQ(UPDATE_IsMaskEmpty(words, 4), 0);
    uint32_t none[4] = {};
    EXPECT_EQ(UPDATE_IsMaskEmpty(none, 4), 1);

    EXPECT_STREQ(UPDATE_GetLangCode(2), "ZH_TW");
    EXPECT_STREQ(UPDATE_GetLangCode(23), "DU");
    EXPECT_STREQ(UPDATE_GetLangCode(29), "UK");
    EXPECT_EQ(UPDATE_GetLangCode(32), nullptr);
    EXPECT_EQ(UPDATE_GetLangCode(127), nullptr);

    // As the target's 32-bit strtoul converts.
    struct Row {
        const char* text;
        uint32_t value;
    } rows[] = {{"17", 17},          {" 12abc", 12},       {"", 0},
                {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu}, {"99999999999999999999", 0xFFFFFFFFu},
                {"-1", 0xFFFFFFFFu}, {"-5", 0xFFFFFFFBu}, {"+8", 8}};
    for (const Row& r : rows) EXPECT_EQ(UPDATE_ToU32(r.text), r.value) << r.text;

    char text[] = "1,2,3,4,5";
    uint32_t out[4] = {};
    EXPECT_EQ(UPDATE_ParseLangMask(text, 4, out), 4u);
    EXPECT_EQ(out[3], 4u);
    EXPECT_STREQ(text, "1");  // split in place
}

}  // namespace
