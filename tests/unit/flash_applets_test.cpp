// The flash applets: their command lines and messages as the built tool
// shows them, and the copy passes of flashcp over ordinary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "flash/applet_io.h"
#include "flash/flashcp.h"
#include "mtd/mtd_device.h"
#include "test_support.h"

namespace {

const std::string kTool = std::string(UPDATE_TEST_BINARY_DIR) + "/update";
const char* const kUsage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

struct Outcome {
    int iStatus;
    std::string out;
    std::string err;
};

std::string ReadAll(int iFd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(iFd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Runs the built tool (or a link to it) with the words and collects its exit
// status and output. Standard error is read after standard output; the
// outputs here are small.
Outcome RunTool(const std::vector<std::string>& words, const std::string& program = kTool) {
    int aiOut[2];
    int aiErr[2];
    if (pipe(aiOut) != 0 || pipe(aiErr) != 0) return {-1, "", ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiOut[1], 1);
        dup2(aiErr[1], 2);
        close(aiOut[0]);
        close(aiErr[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(aiOut[1]);
    close(aiErr[1]);
    Outcome o{};
    o.out = ReadAll(aiOut[0]);
    o.err = ReadAll(aiErr[0]);
    close(aiOut[0]);
    close(aiErr[0]);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    o.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return o;
}

using testsupport::PatternBytes;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteFile;

// ---------------------------------------------------------------------------
// The applets as reached through the tool's applet table.

struct ToolCase {
    const char* pszName;
    std::vector<std::string> words;  // "@img", "@dev", "@missing" name files of the fixture
    const char* pszErr;               // expected standard error
};

class FlashAppletTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FlashAppletTool, RefusesWithItsMessageAndStatus1) {
    TempDir dir;
    const std::string img = dir / "image.bin";
    const std::string dev = dir / "device.bin";
    const std::string missing = dir / "missing.bin";
    WriteFile(img, PatternBytes(10000, 1));
    const std::vector<unsigned char> before(4096, 0x5A);
    WriteFile(dev, before);

    std::vector<std::string> words;
    for (const auto& w : GetParam().words) {
        if (w == "@img") words.push_back(img);
        else if (w == "@dev") words.push_back(dev);
        else if (w == "@missing") words.push_back(missing);
        else words.push_back(w);
    }
    std::string expected = GetParam().pszErr;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@img", img},
                                     {"@dev", dev},
                                     {"@missing", missing}}) {
        for (std::size_t pos; (pos = expected.find(key)) != std::string::npos;) {
            expected.replace(pos, key.size(), value);
        }
    }

    Outcome o = RunTool(words);
    EXPECT_EQ(o.iStatus, 1);
    EXPECT_EQ(o.err, expected);
    EXPECT_EQ(o.out, "");
    // Whatever was refused, the would-be device was not written.
    EXPECT_EQ(ReadBytes(dev), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashAppletTool,
    ::testing::Values(
        ToolCase{"flashcp_h", {"flashcp", "-h"}, kUsage},
        ToolCase{"flashcp_v_not_accepted", {"flashcp", "-v", "@img", "@dev"}, kUsage},
        ToolCase{"flashcp_unknown_option", {"flashcp", "-x", "@img", "@dev"}, kUsage},
        ToolCase{"flashcp_value_missing", {"flashcp", "@img", "@dev", "-o"}, kUsage},
        ToolCase{"flashcp_no_operands", {"flashcp", "-l", "5"},
                 "update: can't open '' (error No such file or directory)\n"},
        ToolCase{"flashcp_missing_file", {"flashcp", "@missing", "@dev"},
                 "update: can't open '@missing' (error No such file or directory)\n"},
        ToolCase{"flashcp_missing_device", {"flashcp", "@img", "@missing"},
                 "update: can't open '@missing' (error No such file or directory)\n"},
        ToolCase{"flashcp_regular_file_device", {"flashcp", "-l", "4096", "@img", "@dev"},
                 "update: @dev is not a MTD flash device\n"},
        ToolCase{"eraseall_regular_file", {"flash_eraseall", "@dev"}, "update: @dev: not a char device\n"},
        ToolCase{"eraseall_missing", {"flash_eraseall", "@missing"},
                 "update: can't open '@missing' (error No such file or directory)\n"},
        ToolCase{"eraseall_no_operand", {"flash_eraseall"},
                 "update: can't open '' (error No such file or directory)\n"}),
    [](const ::testing::TestParamInfo<ToolCase>& stInfo) { return stInfo.param.pszName; });

// The installed links bin/flashcp and bin/flash_eraseall run the applet
// their name gives, with the words that follow it.
TEST(FlashAppletLink, CommandNameOfALinkPicksTheApplet) {
    TempDir dir;
    const std::string dev = dir / "device.bin";
    const std::vector<unsigned char> before(4096, 0x5A);
    WriteFile(dev, before);
    const std::string flashcp = dir / "flashcp";
    const std::string eraseall = dir / "flash_eraseall";
    ASSERT_EQ(symlink(kTool.c_str(), flashcp.c_str()), 0);
    ASSERT_EQ(symlink(kTool.c_str(), eraseall.c_str()), 0);

    Outcome o = RunTool({"-h"}, flashcp);
    EXPECT_EQ(o.iStatus, 1);
    EXPECT_EQ(o.err, kUsage);
    o = RunTool({"-l", "4096", dev, dev}, flashcp);
    EXPECT_EQ(o.iStatus, 1);
    EXPECT_EQ(o.err, "update: " + dev + " is not a MTD flash device\n");
    o = RunTool({dev}, eraseall);
    EXPECT_EQ(o.iStatus, 1);
    EXPECT_EQ(o.err, "update: " + dev + ": not a char device\n");
    EXPECT_EQ(ReadBytes(dev), before);
}

// ---------------------------------------------------------------------------
// Option parsing.

struct ParseCase {
    std::vector<std::string> words;  // after the program name
    int iRet;
    uint32_t ulFileOffset, ulLength, ulFlashOffset;
    const char* pszFile;
    const char* pszDev;
};

class FlashcpParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlashcpParse, OptionsAndOperands) {
    std::vector<std::string> words = {"flashcp"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    FLASHCP_ARGS_S st{};
    ::testing::internal::CaptureStderr();
    int iRet = FLASHCP_ParseArgs(static_cast<int>(words.size()), argv.data(), &st);
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(iRet, GetParam().iRet);
    if (iRet != 0) {
        EXPECT_EQ(err, kUsage);
        return;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(st.ulFileOffset, GetParam().ulFileOffset);
    EXPECT_EQ(st.ulLength, GetParam().ulLength);
    EXPECT_EQ(st.ulFlashOffset, GetParam().ulFlashOffset);
    EXPECT_STREQ(st.pszFile, GetParam().pszFile);
    EXPECT_STREQ(st.pszDev, GetParam().pszDev);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashcpParse,
    ::testing::Values(
        ParseCase{{"img", "dev"}, 0, 0, 0, 0, "img", "dev"},
        ParseCase{{"-g", "4096", "-l", "0x2000", "-o", "0720", "img", "/dev/mtd0"}, 0, 4096, 0x2000, 0720,
                  "img", "/dev/mtd0"},
        ParseCase{{"-g", "12abc", "-l", "junk", "-o", "0x", "a", "b"}, 0, 12, 0, 0, "a", "b"},
        ParseCase{{"-l", "0x1FFFFFFFF", "-o", "4294967295", "a", "b"}, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, "a",
                  "b"},
        ParseCase{{"-o", "65536", "only-file"}, 0, 0, 0, 65536, "only-file", ""},
        ParseCase{{"a", "b", "extra"}, 0, 0, 0, 0, "a", "b"},
        ParseCase{{"-h"}, 1, 0, 0, 0, "", ""},
        ParseCase{{"-v", "a", "b"}, 1, 0, 0, 0, "", ""},
        ParseCase{{"-g"}, 1, 0, 0, 0, "", ""},
        ParseCase{{"-l", "4", "-q", "a", "b"}, 1, 0, 0, 0, "", ""}));

TEST(FlashcpProgress, LineFormatAndPercentage) {
    struct {
        const char* pszLabel;
        uint32_t ulCur, ulTotal;
        const char* pszLine;
    } const cases[] = {
        {"Erasing block", 1, 1, "\rErasing block: 1/1 (100%) "},
        {"Writing kb", 8, 16, "\rWriting kb: 8/16 (50%) "},
        {"Verifying kb", 0, 16, "\rVerifying kb: 0/16 (0%) "},
        {"Writing kb", 0, 0, "\rWriting kb: 0/0 (0%) "},
        {"Writing kb", 8, 9, "\rWriting kb: 8/9 (88%) "},
    };
    for (const auto& c : cases) {
        char szLine[96];
        FLASHCP_FormatProgress(szLine, sizeof(szLine), c.pszLabel, c.ulCur, c.ulTotal);
        EXPECT_STREQ(szLine, c.pszLine);
    }
}

// ---------------------------------------------------------------------------
// The write and verify passes, with an ordinary file standing in for erased
// flash (erased NOR reads 0xFF).

struct CopyCase {
    const char* pszName;
    std::size_t imageSize;
    uint32_t ulFileOffset, ulLength, ulFlashOffset;
    const char* pszProgress;
};

class FlashcpCopy : public ::testing::TestWithParam<CopyCase> {};

// Each case both ways: chunks taken from a mapping of the image file, and
// read into the data buffer.
TEST_P(FlashcpCopy, WritesTheRangeAndShowsProgress) {
    const CopyCase& c = GetParam();
    TempDir dir;
    const std::string img = dir / "image.bin";
    const std::string dev = dir / "device.bin";
    const std::vector<unsigned char> image = PatternBytes(c.imageSize, 7);
    WriteFile(img, image);
    const std::size_t devSize = 65536;
    std::vector<unsigned char> expected(devSize, 0xFF);
    std::copy(image.begin() + c.ulFileOffset, image.begin() + c.ulFileOffset + c.ulLength,
              expected.begin() + c.ulFlashOffset);

    for (const bool bMap : {true, false}) {
        WriteFile(dev, std::vector<unsigned char>(devSize, 0xFF));
        UniqueFd file(open(img.c_str(), O_RDONLY));
        UniqueFd flash(open(dev.c_str(), O_RDWR));
        ASSERT_TRUE(file && flash);
        FLASHCP_ARGS_S st{c.ulFileOffset, c.ulLength, c.ulFlashOffset, img.c_str(), dev.c_str()};
        std::vector<unsigned char> data(FLASHCP_BUF_SIZE), readBack(FLASHCP_BUF_SIZE);

        ::testing::internal::CaptureStdout();
        FLASHCP_WriteAndVerify(file.get(), flash.get(), st, data.data(), readBack.data(), bMap);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.pszProgress) << "mapped " << bMap;
        EXPECT_EQ(ReadBytes(dev), expected) << "mapped " << bMap;
    }
}

// A range that starts off a page boundary and runs across two file windows.
TEST(FlashcpCopyWindows, RangeAcrossWindowsLandsWhole) {
    TempDir dir;
    const std::string img = dir / "image.bin";
    const std::string dev = dir / "device.bin";
    const std::vector<unsigned char> image = PatternBytes(FLASHCP_MAP_WINDOW_SIZE + 20000, 9);
    WriteFile(img, image);
    const uint32_t ulOffset = 4097;
    const uint32_t ulLength = FLASHCP_MAP_WINDOW_SIZE + 10000;
    std::vector<unsigned char> expected(image.begin() + ulOffset, image.begin() + ulOffset + ulLength);
    expected.resize(FLASHCP_MAP_WINDOW_SIZE + 65536, 0xFF);
    WriteFile(dev, std::vector<unsigned char>(expected.size(), 0xFF));
    UniqueFd file(open(img.c_str(), O_RDONLY));
    UniqueFd flash(open(dev.c_str(), O_RDWR));
    ASSERT_TRUE(file && flash);
    FLASHCP_ARGS_S st{ulOffset, ulLength, 0, img.c_str(), dev.c_str()};
    std::vector<unsigned char> data(FLASHCP_BUF_SIZE), readBack(FLASHCP_BUF_SIZE);
    ::testing::internal::CaptureStdout();
    FLASHCP_WriteAndVerify(file.get(), flash.get(), st, data.data(), readBack.data());
    const std::string progress = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(progress.find("\rVerifying kb: 4104/4105 (99%) \n"), std::string::npos);
    EXPECT_EQ(ReadBytes(dev), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashcpCopy,
    ::testing::Values(
        // Two chunks; no line of either pass reaches 100%.
        CopyCase{"two_chunks", 20000, 100, 16384, 4096,
                 "\rWriting kb: 0/16 (0%) \rWriting kb: 8/16 (50%) \n"
                 "\rVerifying kb: 0/16 (0%) \rVerifying kb: 8/16 (50%) \n"},
        // A whole 10000-byte file: one full chunk and a last one of 1808 bytes,
        // and nothing written past the range.
        CopyCase{"short_last_chunk", 10000, 0, 10000, 0,
                 "\rWriting kb: 0/9 (0%) \rWriting kb: 8/9 (88%) \n"
                 "\rVerifying kb: 0/9 (0%) \rVerifying kb: 8/9 (88%) \n"},
        CopyCase{"under_one_kib", 100, 0, 100, 512,
                 "\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n"},
        CopyCase{"nothing", 100, 0, 0, 0, "\n\n"}),
    [](const ::testing::TestParamInfo<CopyCase>& stInfo) { return stInfo.param.pszName; });

// Offsets of 2 GiB and more, in the file and on the device, are where they
// say (sparse files stand in for both).
TEST(FlashcpCopyHigh, OffsetsFromTwoGiBUp) {
    TempDir dir;
    const std::string img = dir / "image.bin";
    const std::string dev = dir / "device.bin";
    const std::vector<unsigned char> range = PatternBytes(3000, 5);
    const std::vector<unsigned char> ff(range.size(), 0xFF);
    struct {
        uint32_t ulFileOffset, ulFlashOffset;
    } const cases[] = {{0x80000000u, 0x80000000u}, {0xFFFFF000u, 0xC0000000u}, {0x1000u, 0xFFFFF000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ulFileOffset);
        UniqueFd file(open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        UniqueFd flash(open(dev.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(file && flash);
        ASSERT_EQ(pwrite(file.get(), range.data(), range.size(), static_cast<off_t>(c.ulFileOffset)),
                  static_cast<ssize_t>(range.size()));
        ASSERT_EQ(pwrite(flash.get(), ff.data(), ff.size(), static_cast<off_t>(c.ulFlashOffset)),
                  static_cast<ssize_t>(ff.size()));
        FLASHCP_ARGS_S st{c.ulFileOffset, static_cast<uint32_t>(range.size()), c.ulFlashOffset, img.c_str(),
                          dev.c_str()};
        std::vector<unsigned char> data(FLASHCP_BUF_SIZE), readBack(FLASHCP_BUF_SIZE);
        ::testing::internal::CaptureStdout();
        FLASHCP_WriteAndVerify(file.get(), flash.get(), st, data.data(), readBack.data());
        ::testing::internal::GetCapturedStdout();
        std::vector<unsigned char> got(range.size());
        ASSERT_EQ(pread(flash.get(), got.data(), got.size(), static_cast<off_t>(c.ulFlashOffset)),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, range);
    }
}

// Without -l the copy takes the whole file, up to the 32-bit length limit.
TEST(FlashcpWholeFile, LengthIsTheFileSizeCappedAt32Bits) {
    const struct {
        off_t llSize;
        uint32_t ulLength;
    } cases[] = {
        {0, 0},
        {1, 1},
        {10000, 10000},
        {0x7FFFFFFF, 0x7FFFFFFFu},
        {static_cast<off_t>(0x80000000LL), 0x80000000u},
        {static_cast<off_t>(0xFFFFFFFFLL), 0xFFFFFFFFu},
        {static_cast<off_t>(0x100000000LL), 0xFFFFFFFFu},
        {static_cast<off_t>(0x1234567890LL), 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FLASHCP_WholeFileLength(c.llSize), c.ulLength) << static_cast<long long>(c.llSize);
    }
}

// Failures of the passes end the process with status 1 and their message.
class FlashcpCopyDeath : public ::testing::Test {
protected:
    void SetUp() override {
        img = dir / "image.bin";
        dev = dir / "device.bin";
        image = PatternBytes(16384, 3);
        WriteFile(img, image);
    }
    void Copy(int iFileFd, int iDevFd, uint32_t ulFileOffset, uint32_t ulLength, bool bMap = true) {
        FLASHCP_ARGS_S st{ulFileOffset, ulLength, 0, img.c_str(), dev.c_str()};
        std::vector<unsigned char> data(FLASHCP_BUF_SIZE), readBack(FLASHCP_BUF_SIZE);
        FLASHCP_WriteAndVerify(iFileFd, iDevFd, st, data.data(), readBack.data(), bMap);
        std::exit(0);
    }
    TempDir dir;
    std::string img, dev;
    std::vector<unsigned char> image;
};

TEST_F(FlashcpCopyDeath, FileShorterThanOffsetPlusLength) {
    WriteFile(dev, std::vector<unsigned char>(65536, 0xFF));
    UniqueFd file(open(img.c_str(), O_RDONLY));
    UniqueFd flash(open(dev.c_str(), O_RDWR));
    for (const bool bMap : {true, false}) {
        EXPECT_EXIT(Copy(file.get(), flash.get(), 8192, 16384, bMap), ::testing::ExitedWithCode(1),
                    "^update: short read\n$")
            << "mapped " << bMap;
    }
}

TEST_F(FlashcpCopyDeath, WriteRefusedByTheDevice) {
    WriteFile(dev, std::vector<unsigned char>(65536, 0xFF));
    UniqueFd file(open(img.c_str(), O_RDONLY));
    UniqueFd flash(open(dev.c_str(), O_RDONLY));
    EXPECT_EXIT(Copy(file.get(), flash.get(), 0, 16384), ::testing::ExitedWithCode(1),
                "^update: write error at 0x0 on " + dev +
                    ", write returned -1 \\(error Bad file descriptor\\)\n$");
}

TEST_F(FlashcpCopyDeath, ReadBackDiffersInTheSecondChunk) {
    // The device keeps the first chunk already; appended writes never land at
    // the flash offset, so the read-back of the second chunk differs.
    std::vector<unsigned char> old(image.begin(), image.begin() + 8192);
    old.resize(65536, 0xFF);
    WriteFile(dev, old);
    UniqueFd file(open(img.c_str(), O_RDONLY));
    UniqueFd flash(open(dev.c_str(), O_RDWR | O_APPEND));
    EXPECT_EXIT(Copy(file.get(), flash.get(), 0, 16384), ::testing::ExitedWithCode(1),
                "^update: verification mismatch at 0x2000\n$");
}

TEST_F(FlashcpCopyDeath, FileThatCannotSeek) {
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    UniqueFd readEnd(aiPipe[0]), writeEnd(aiPipe[1]);
    WriteFile(dev, std::vector<unsigned char>(65536, 0xFF));
    UniqueFd flash(open(dev.c_str(), O_RDWR));
    EXPECT_EXIT(Copy(readEnd.get(), flash.get(), 100, 16384), ::testing::ExitedWithCode(1),
                "^update: lseek\\(100\\) \\(error Illegal seek\\)\n$");
}

// ---------------------------------------------------------------------------
// The shared terminate-on-failure helpers.

TEST(AppletIoDeath, FailuresPrintTheirMessageAndExit1) {
    TempDir dir;
    const std::string regular = dir / "regular.bin";
    WriteFile(regular, std::vector<unsigned char>(16, 0));
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    UniqueFd readEnd(aiPipe[0]), writeEnd(aiPipe[1]);

    EXPECT_EXIT(APPLET_Open((dir / "none").c_str(), O_RDONLY), ::testing::ExitedWithCode(1),
                "^update: can't open '" + dir / "none" + "' \\(error No such file or directory\\)\n$");
    EXPECT_EXIT(APPLET_Seek(readEnd.get(), 0, SEEK_CUR), ::testing::ExitedWithCode(1),
                "^update: lseek \\(error Illegal seek\\)\n$");
    EXPECT_EXIT(APPLET_Seek(readEnd.get(), 4096, SEEK_SET), ::testing::ExitedWithCode(1),
                "^update: lseek\\(4096\\) \\(error Illegal seek\\)\n$");
    {
        UniqueFd fd(open(regular.c_str(), O_RDONLY));
        unsigned char buf[32];
        EXPECT_EXIT(APPLET_ReadFull(fd.get(), buf, sizeof(buf)), ::testing::ExitedWithCode(1),
                    "^update: short read\n$");
        UPDATE_MtdCharDevice dev(open(regular.c_str(), O_RDONLY));
        UPDATE_MTD_INFO_S stInfo{};
        EXPECT_EXIT(APPLET_CheckRequest(dev.Info(&stInfo), 0x80204D01), ::testing::ExitedWithCode(1),
                    "^update: ioctl 0x80204d01 failed \\(error " +
                        testsupport::IoctlRefusalText(regular, 0x80204D01) + "\\)\n$");
    }
#if !defined(__SANITIZE_ADDRESS__)
    // More than any object may have, on a 32-bit target as on a 64-bit one.
    const std::size_t tooLarge = static_cast<std::size_t>(PTRDIFF_MAX) + 1;
    EXPECT_EXIT(APPLET_PageBuffer(tooLarge), ::testing::ExitedWithCode(1), "^update: out-of-memory\n$");
#endif
}

TEST(AppletIo, ReadFullAndWriteFullMoveWholeBuffers) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    const std::vector<unsigned char> data = PatternBytes(100000, 9);
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(APPLET_WriteFull(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> back(data.size());
    APPLET_ReadFull(fd.get(), back.data(), back.size());
    EXPECT_EQ(back, data);
    APPLET_ReadFull(fd.get(), back.data(), 0);  // at end of file: nothing asked, nothing wrong
    EXPECT_EQ(APPLET_Seek(fd.get(), 10, SEEK_SET), 10);

    // Nothing written: the error result itself.
    EXPECT_EQ(APPLET_WriteFull(fd.get(), data.data(), 16), -1);
}

}  // namespace
