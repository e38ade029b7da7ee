// The structured status file and the strict JSON reader behind the device
// profile: documents written whole, valid against the schema in docs/.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/replace_file.h"
#include "common/json_text.h"
#include "foundation/log.h"
#include "foundation/status_json.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

std::string SchemaPath() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../docs/update-status.schema.json";
}

// A refusal is recorded but does not end the test, as ASSERT cannot be used in a function that
// returns a value. The caller goes on with whatever the parser left in the value.
json::Value ParseOrFail(const std::string& text) {
    json::Value value;
    std::string error;
    EXPECT_TRUE(json::Parse(text.data(), text.size(), &value, &error)) << error << "\n" << text;
    return value;
}

// pszName becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The text is measured with strlen, so a case cannot contain a NUL byte.
struct ParseCase {
    const char* pszName;
    const char* pszText;
    bool bValid;
};

class JsonParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsJsonAndRefusesTheRest) {
    const ParseCase& c = GetParam();
    json::Value value;
    std::string error;
    EXPECT_EQ(json::Parse(c.pszText, std::strlen(c.pszText), &value, &error), c.bValid) << c.pszText << ": " << error;
    if (!c.bValid) {
        // A refusal has to say where it happened; the phrase is checked, not the offset.
        EXPECT_NE(error.find("at byte"), std::string::npos) << error;
    }
}

// Raw literals pass their backslashes on to the parser, so the JSON escapes are tested there; rows
// that need actual odd bytes use ordinary literals, where the compiler makes the byte. Numbers are
// accepted only as integers that fit int64: 9223372036854775807 passes and one more is refused, as
// are fractions and exponents.
const ParseCase kParseCases[] = {
    {"object", R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}})", true},
    {"empty_containers", R"({"a": [], "b": {}})", true},
    {"white_space_around", " \n\t{\"a\": -0}\r\n ", true},
    {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])", true},
    {"int64_extremes", "[9223372036854775807, -9223372036854775808]", true},
    {"utf8_text", "[\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"]", true},
    {"trailing_comma", R"({"a": 1,})", false},
    {"trailing_comma_array", "[1,]", false},
    {"duplicate_key", R"({"a": 1, "a": 2})", false},
    {"leading_zero", "[01]", false},
    {"fraction", "[1.5]", false},
    {"exponent", "[1e3]", false},
    {"integer_too_large", "[9223372036854775808]", false},
    {"integer_too_small", "[-9223372036854775809]", false},
    {"bare_minus", "[-]", false},
    {"single_quotes", "['a']", false},
    {"unquoted_key", "{a: 1}", false},
    {"control_character", "[\"a\x01\"]", false},
    {"raw_newline_in_string", "[\"a\nb\"]", false},
    {"invalid_utf8", "[\"\xC3\x28\"]", false},
    {"overlong_utf8", "[\"\xC0\xAF\"]", false},
    {"utf8_surrogate", "[\"\xED\xA0\x80\"]", false},
    {"lone_high_surrogate", R"(["\ud83d"])", false},
    {"lone_low_surrogate", R"(["\ude00"])", false},
    {"bad_escape", R"(["\x41"])", false},
    {"short_unicode_escape", R"(["\u12"])", false},
    {"two_values", "[1] [2]", false},
    {"unterminated_string", "[\"abc", false},
    {"unterminated_array", "[1, 2", false},
    {"truncated_literal", "[tru", false},
    {"empty", "", false},
    {"nesting_too_deep", "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]", false},
};

// Names each instance after its row, as in
// Cases/JsonParse.AcceptsJsonAndRefusesTheRest/bare_minus, so a failure or a filter points at the
// case rather than at an index.
INSTANTIATE_TEST_SUITE_P(Cases, JsonParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& stInfo) { return stInfo.param.pszName; });

// Shares the name JsonParse with the parameterised fixture without a clash, because the prefix of
// the instantiation makes that suite Cases/JsonParse.
TEST(JsonParse, ReadsValuesAndTheirTypes) {
    json::Value v = ParseOrFail(R"({"n": -42, "s": "x\u0041", "b": true, "a": [1, "two"], "z": null})");
    ASSERT_EQ(v.type, json::Type::kObject);
    EXPECT_EQ(v.Find("n")->i, -42);
    EXPECT_EQ(v.Find("s")->s, "xA");
    EXPECT_TRUE(v.Find("b")->b);
    ASSERT_EQ(v.Find("a")->items.size(), 2u);
    EXPECT_EQ(v.Find("a")->items[1].s, "two");
    // A key whose value is null is found and has type kNull, whereas an absent key gives a null
    // pointer. Callers have to tell the two apart before they follow the pointer.
    EXPECT_EQ(v.Find("z")->type, json::Type::kNull);
    EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(JsonParse, NeverReadsPastTheGivenLength) {
    const char szText[] = "[1]]";  // the length given ends before the stray bracket
    json::Value v;
    std::string error;
    EXPECT_TRUE(json::Parse(szText, 3, &v, &error)) << error;
    // With a length of 2 the parser may see only "[1", an unterminated array, even though the next
    // byte in memory would close it.
    EXPECT_FALSE(json::Parse(szText, 2, &v, &error));
}

TEST(JsonParse, LimitsBoundTheDocument) {
    json::Limits stLimits;
    // The item limit is inclusive: three items pass and a fourth is refused. The string limit is
    // tried well past its edge, with eight characters against four.
    stLimits.ulMaxItems = 3;
    stLimits.ulMaxString = 4;
    json::Value v;
    std::string error;
    EXPECT_TRUE(json::Parse("[1,2,3]", 7, &v, &error, stLimits));
    EXPECT_FALSE(json::Parse("[1,2,3,4]", 9, &v, &error, stLimits));
    EXPECT_FALSE(json::Parse("[\"abcdefgh\"]", 12, &v, &error, stLimits));
    // "[1,2]" has two items and no string, so it stays within the limits set above; only its
    // length of 5 bytes against 4 can refuse it.
    stLimits.ulMaxBytes = 4;
    EXPECT_FALSE(json::Parse("[1,2]", 5, &v, &error, stLimits));
}

TEST(JsonQuote, RoundTripsTextAndReplacesInvalidBytes) {
    // The NUL is appended as a character because a string literal converted to std::string would
    // end at it. Quote has to carry it through as an escape, since the reader refuses raw control
    // characters.
    const std::string text = std::string("quote \" backslash \\ tab \t nul ") + '\0' + " \x7f \xC3\xA9 end";
    json::Value v = ParseOrFail("[" + json::Quote(text) + "]");
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].s, text);
    // The literals are split after the hex escapes because a following b would be read as another
    // hex digit. The lone byte 0xFF is not UTF-8 and comes back as U+FFFD, the three bytes EF BF
    // BD, with its neighbours untouched.
    json::Value bad = ParseOrFail("[" + json::Quote("a\xFF" "b") + "]");
    EXPECT_EQ(bad.items[0].s, "a\xEF\xBF\xBD" "b");
}

// The link's target must keep its text while the name itself becomes a regular file. Opening the
// name for writing would follow the link and overwrite the target instead.
TEST(StatusFileReplace, ReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
    TempDir dir;
    testsupport::WriteFile(dir / "victim", "keep");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "status").c_str()), 0);
    ASSERT_EQ(ReplaceFileText((dir / "status").c_str(), "new", 0644, false), ReplaceResult::kOk);
    EXPECT_EQ(testsupport::ReadFile(dir / "victim"), "keep");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link that was still there and report the
    // regular file behind it.
    ASSERT_EQ(lstat((dir / "status").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testsupport::ReadFile(dir / "status"), "new");
}

TEST(StatusFileReplace, APlantedDirectoryAtTheNameIsReplacedAndNoTemporaryStays) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "status").c_str(), 0755), 0);
    // The file inside makes the directory non-empty, so neither a plain rename over it nor a
    // single rmdir could clear the name.
    testsupport::WriteFile(dir / "status/inside", "x");
    ASSERT_EQ(ReplaceFileText((dir / "status").c_str(), "new", 0644, false), ReplaceResult::kOk);
    EXPECT_EQ(testsupport::ReadFile(dir / "status"), "new");
    // The -A option also lists names that begin with a dot, so a leftover temporary would show up
    // whatever it is called.
    testsupport::RunResult r = testsupport::RunCapture("ls -A " + dir.path());
    EXPECT_EQ(r.output, "status\n");
}

// The status module with its file in a scratch directory.
class StatusFile : public ::testing::Test {
protected:
    // SetUp runs once all members are constructed, so m_path is ready here although it is declared
    // after m_run.
    void SetUp() override { m_run.Run().stStatus.path = m_path; }
    testsupport::RunScope m_run;
    // Parses the file afresh on each call, so a check sees what is on disk at that moment and not
    // the module's own state. The document is returned by value: a pointer from Find is good only
    // while that value lives.
    json::Value Read() { return ParseOrFail(testsupport::ReadFile(m_path)); }
    // Every member the schema requires, at the top and in a present error or
    // package object, and the phase one of the schema's names.
    void ExpectSchemaFields(const json::Value& doc) {
        // The required names and the phases come from the schema file itself, so a member added to
        // its required list is demanded here without a change to this test.
        json::Value schema = ParseOrFail(testsupport::ReadFile(SchemaPath()));
        for (const json::Value& name : schema.Find("required")->items) {
            EXPECT_NE(doc.Find(name.s), nullptr) << "missing " << name.s;
        }
        for (const char* pszSub : {"error", "package"}) {
            const json::Value* pSub = doc.Find(pszSub);
            // Both objects may be null, as before a package is known or while nothing has failed;
            // then there are no members to look for.
            if (!pSub || pSub->type == json::Type::kNull) continue;
            const json::Value* pProps = schema.Find("properties")->Find(pszSub);
            for (const json::Value& name : pProps->Find("required")->items) {
                EXPECT_NE(pSub->Find(name.s), nullptr) << pszSub << " lacks " << name.s;
            }
        }
        bool bKnownPhase = false;
        for (const json::Value& phase : schema.Find("properties")->Find("phase")->Find("enum")->items) {
            bKnownPhase = bKnownPhase || phase.s == doc.Find("phase")->s;
        }
        EXPECT_TRUE(bKnownPhase) << doc.Find("phase")->s;
        EXPECT_EQ(doc.Find("version")->i, UPDATE_STATUS_SCHEMA_VERSION);
    }
    // Full validation where python3-jsonschema is installed.
    void ValidateWithJsonSchema() {
        // Also non-zero when python3 itself is missing. The validation is then skipped without a
        // failure, which leaves ExpectSchemaFields as the check that runs everywhere.
        if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) return;
        // After -c the script's own arguments start at sys.argv[1]: the schema comes first on the
        // command line and the status file second, while validate takes them the other way round.
        // Standard error is merged in so that the failure message carries Python's explanation.
        std::string cmd = "python3 -c 'import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), "
                          "json.load(open(sys.argv[1])))' " +
                          SchemaPath() + " " + m_path + " 2>&1";
        testsupport::RunResult r = testsupport::RunCapture(cmd);
        EXPECT_EQ(r.status, 0) << r.output;
    }
    void ExpectValid() {
        ExpectSchemaFields(Read());
        ValidateWithJsonSchema();
    }

    // The directory must be declared before m_path, whose initialiser uses it.
    TempDir m_dir;
    std::string m_path = m_dir / "update_status.json";
};

// Neither call follows a UPDATE_StatusStart, so neither may create the file.
TEST_F(StatusFile, NothingIsWrittenBeforeTheRunStarts) {
    UPDATE_StatusPhase(UPDATE_PHASE_DOWNLOAD);
    UPDATE_StatusConsole("a line\n");
    EXPECT_FALSE(testsupport::Exists(m_path));
}

// Walks one successful run in order and reads the file back after its steps: start, package,
// writing, read-back, done. Members that do not apply yet, or no longer apply, are present as null
// rather than left out, since the schema requires them.
TEST_F(StatusFile, EveryStateOfARunIsAValidDocument) {
    UPDATE_StatusStart("in_progress");
    ExpectValid();
    EXPECT_EQ(Read().Find("recovery_at_start")->s, "in_progress");
    EXPECT_EQ(Read().Find("phase")->s, "starting");
    EXPECT_EQ(Read().Find("package")->type, json::Type::kNull);

    UPDATE_StatusPhase(UPDATE_PHASE_VERIFICATION);
    UPDATE_StatusPackage("R0116P02", true, "0123456789abcdef", true);
    ExpectValid();
    // Kept in a named value because pPackage points into it; a pointer taken from the temporary
    // that Read returns would dangle after the statement.
    json::Value withPackage = Read();
    const json::Value* pPackage = withPackage.Find("package");
    ASSERT_NE(pPackage, nullptr);
    EXPECT_EQ(pPackage->Find("version")->s, "R0116P02");
    EXPECT_TRUE(pPackage->Find("signed")->b);
    EXPECT_EQ(pPackage->Find("key_fingerprint")->s, "0123456789abcdef");
    EXPECT_TRUE(pPackage->Find("signature_checked")->b);

    UPDATE_StatusPhase(UPDATE_PHASE_WRITING, "uImage", "/dev/mtd4", 4096);
    // The console line becomes the message without its newline, and the phase's kind, device and
    // total stay as the call before set them.
    UPDATE_StatusConsole("update uImage......\n");
    json::Value doc = Read();
    EXPECT_EQ(doc.Find("phase")->s, "writing");
    EXPECT_EQ(doc.Find("kind")->s, "uImage");
    EXPECT_EQ(doc.Find("device")->s, "/dev/mtd4");
    EXPECT_EQ(doc.Find("bytes_total")->i, 4096);
    EXPECT_EQ(doc.Find("message")->s, "update uImage......");
    // A step changes the phase name and keeps the kind, so read-back still belongs to uImage.
    // UPDATE_StatusDone below does clear it.
    UPDATE_StatusStep(UPDATE_PHASE_READ_BACK);
    UPDATE_StatusBytes(4096, 4096);
    doc = Read();
    EXPECT_EQ(doc.Find("phase")->s, "read_back");
    EXPECT_EQ(doc.Find("kind")->s, "uImage");
    EXPECT_EQ(doc.Find("bytes_done")->i, 4096);
    ExpectValid();

    UPDATE_StatusDone();
    EXPECT_EQ(Read().Find("phase")->s, "done");
    EXPECT_EQ(Read().Find("kind")->type, json::Type::kNull);
    ExpectValid();
}

TEST_F(StatusFile, AFailureKeepsItsCodeTextAndThePhasesLastLines) {
    UPDATE_StatusStart(nullptr);
    EXPECT_EQ(Read().Find("recovery_at_start")->type, json::Type::kNull);
    UPDATE_StatusPhase(UPDATE_PHASE_WRITING, "program", "/dev/mtd5", 100);
    UPDATE_StatusConsole("NAND flash write failed[9].\n");
    UPDATE_StatusConsole("NAND flash write final failed.\n");
    // The general code -1 comes first and the more specific -4 replaces it; the third call shows
    // that -1 cannot replace it in turn.
    UPDATE_StatusFailed(-1);
    UPDATE_StatusFailed(-4);
    UPDATE_StatusFailed(-1);  // a later general failure keeps the named code
    // Once a run has failed, neither a later phase nor the final done call may turn the status
    // back.
    UPDATE_StatusPhase(UPDATE_PHASE_DONE);
    UPDATE_StatusDone();
    json::Value doc = Read();
    EXPECT_EQ(doc.Find("phase")->s, "failed");
    const json::Value* pError = doc.Find("error");
    ASSERT_NE(pError, nullptr);
    EXPECT_EQ(pError->Find("code")->i, -4);
    // A process's exit status keeps only the low eight bits, so -4 appears as 256 - 4 = 252.
    EXPECT_EQ(pError->Find("exit_status")->i, 252);
    EXPECT_EQ(pError->Find("text")->s, "payload CRC mismatch");
    ASSERT_EQ(pError->Find("log")->items.size(), 2u);
    EXPECT_EQ(pError->Find("log")->items[1].s, "NAND flash write final failed.");
    ExpectValid();
}

// A positive code is a command's own exit status: 4 appears as both code and exit_status, unlike
// -4, which would be reported as 252.
TEST_F(StatusFile, ADownloadsOwnFailureCodeIsKept) {
    UPDATE_StatusStart(nullptr);
    UPDATE_StatusPhase(UPDATE_PHASE_DOWNLOAD);
    UPDATE_StatusFailed(4);
    json::Value doc = Read();
    EXPECT_EQ(doc.Find("error")->Find("code")->i, 4);
    EXPECT_EQ(doc.Find("error")->Find("exit_status")->i, 4);
    EXPECT_EQ(doc.Find("error")->Find("text")->s, "a command it ran (a download, an erase) failed with this status");
    ExpectValid();
}

TEST_F(StatusFile, BytesRewriteTheFileOncePerPercent) {
    UPDATE_StatusStart(nullptr);
    // With a total of 1000000 one percent is 10000 bytes, the step the counts below are chosen
    // around.
    UPDATE_StatusPhase(UPDATE_PHASE_DOWNLOAD, nullptr, nullptr, 1000000);
    struct stat stBefore {};
    ASSERT_EQ(stat(m_path.c_str(), &stBefore), 0);
    UPDATE_StatusBytes(1000, 1000000);  // 0.1 %: not yet
    EXPECT_EQ(Read().Find("bytes_done")->i, 0);
    UPDATE_StatusBytes(10000, 1000000);  // 1 %
    EXPECT_EQ(Read().Find("bytes_done")->i, 10000);
    // Only 500 bytes past the last count written and still within the same percent, so the file
    // keeps saying 10000.
    UPDATE_StatusBytes(10500, 1000000);
    EXPECT_EQ(Read().Find("bytes_done")->i, 10000);
    UPDATE_StatusBytes(1000000, 1000000);  // the end always
    EXPECT_EQ(Read().Find("bytes_done")->i, 1000000);
}

TEST_F(StatusFile, AFileThatCannotBeWrittenIsLoggedOnceAndChangesNothing) {
    testsupport::ScratchLog log(m_dir);
    // The parent directory does not exist, so the writes fail. Three status calls follow, yet the
    // log may mention it once: a long run would otherwise fill its log with the same line.
    m_run.Run().stStatus.path = m_dir / "no-such-dir/update_status.json";
    UPDATE_StatusStart(nullptr);
    UPDATE_StatusPhase(UPDATE_PHASE_VERIFICATION);
    UPDATE_StatusConsole("line\n");
    EXPECT_EQ(log.Count("cannot be written"), 1u) << log.Text();
}

TEST_F(StatusFile, ConsoleLinesOfTheLogReachTheFile) {
    UPDATE_StatusStart(nullptr);
    testsupport::ScratchLog log(m_dir);
    // The third argument makes the difference: the line sent with true becomes the message,
    // without its leading blanks and newline, and the later one sent with false leaves that
    // message in place.
    UPDATE_LogWrite("update", 1, true, "  check update valid failed.\n");
    UPDATE_LogWrite("update", 2, false, "a log file line\n");
    EXPECT_EQ(Read().Find("message")->s, "check update valid failed.");
}

}  // namespace
