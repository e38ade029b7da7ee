// Package header, descriptor table and payload CRC.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "package/crc32.h"
#include "package/pack_format.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

uint32_t CrcOfFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid());
    uint32_t ulCrc = 0;
    EXPECT_EQ(UPDATE_CountPackCrc(fd.get(), &ulCrc), 0);
    return ulCrc;
}

uint32_t CrcOfBytes(const std::string& bytes) {
    return UPDATE_CrcCalc(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                          0xFFFFFFFFu);
}

}  // namespace

TEST(PackCrc, CoversPayloadOnlyNeverHeader) {
    TempDir dir;
    std::string base = MakeHeader("inner$x$R0116P00$0", "BOARD", 3) + Pattern(5000, 1);
    PutDesc(base, 0, "a", 10, 4096);
    const std::string path = dir / "Program.bin";
    WriteFile(path, base);
    const uint32_t ulBase = CrcOfFile(path);
    ASSERT_EQ(ulBase, CrcOfBytes(base.substr(PACK_HEAD_SIZE)));

    struct Case {
        std::size_t offset;
        bool covered;
    };
    const Case cases[] = {
        {0, false},    {255, false},  {256, false},  {2047, false}, {2048, false},
        {2052, false}, {4095, false}, {4096, true},  {6000, true},  {base.size() - 1, true},
    };
    for (const Case& c : cases) {
        std::string bytes = base;
        bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x01);
        WriteFile(path, bytes);
        if (c.covered) {
            EXPECT_NE(CrcOfFile(path), ulBase) << "offset " << c.offset;
        } else {
            EXPECT_EQ(CrcOfFile(path), ulBase) << "offset " << c.offset;
        }
    }
}

TEST(PackCrc, KnownPayloads) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string payload;
        uint32_t crc;
    };
    const Case cases[] = {
        {"empty payload", "", 0xFFFFFFFFu},
        {"check string", "123456789", 58124007u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "Program.bin";
        WriteFile(path, MakeHeader("v", "B", 1) + c.payload);
        EXPECT_EQ(CrcOfFile(path), c.crc);

        ScratchLog log(dir);
        EXPECT_EQ(UPDATE_CheckPackCrc(c.crc, path.c_str()), 0);
        EXPECT_EQ(UPDATE_CheckPackCrc(c.crc ^ 0x80u, path.c_str()), -1);
        EXPECT_EQ(log.Count("Read head crc: " + std::to_string(c.crc) + ", count file crc: " +
                            std::to_string(c.crc) + ".\n"),
                  1u);
    }
}

// The payload goes through a fixed buffer; a payload several buffers long
// must give the CRC of the whole run of bytes.
TEST(PackCrc, StreamsAcrossBufferBoundaries) {
    TempDir dir;
    const std::string payload = Pattern(2 * PACK_IO_BUF_SIZE + 777, 7);
    const std::string path = dir / "Program.bin";
    WriteFile(path, MakeHeader("v", "B", 1) + payload);
    EXPECT_EQ(CrcOfFile(path), CrcOfBytes(payload));
}

TEST(PackCrc, FailuresReportMinusOne) {
    TempDir dir;
    ScratchLog log(dir);
    const std::string missing = dir / "missing.bin";
    EXPECT_EQ(UPDATE_CheckPackCrc(0xFFFFFFFFu, missing.c_str()), -1);
    EXPECT_EQ(log.Count("open file " + missing + " failed!\n"), 1u);

    // A directory opens but cannot be read.
    EXPECT_EQ(UPDATE_CheckPackCrc(0xFFFFFFFFu, dir.path().c_str()), -1);
    EXPECT_EQ(log.Count("Count crc failed!\n"), 1u);

    uint32_t ulCrc = 0x12345678u;
    EXPECT_EQ(UPDATE_CountPackCrc(-1, &ulCrc), -1);
    EXPECT_EQ(ulCrc, 0x12345678u);
}

// The CRC is folded from mapped windows of the file and read through the
// buffer where the file cannot be mapped; every way gives the CRC of the
// bytes, across window and buffer boundaries.
TEST(PackCrc, MappedWindowsStreamAndPipeAgree) {
    TempDir dir;
    const std::string payload = Pattern(PACK_MAP_WINDOW_SIZE + PACK_IO_BUF_SIZE + 4099, 7);
    const std::string path = dir / "Program.bin";
    WriteFile(path, std::string(PACK_HEAD_SIZE, 'h') + payload);
    const uint32_t ulWant = crc32mpeg2::Bytewise(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                                 UPDATE_CRC_INIT);
    EXPECT_EQ(CrcOfFile(path), ulWant);

    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    for (const uint64_t ullFrom : {uint64_t{PACK_HEAD_SIZE}, uint64_t{PACK_HEAD_SIZE} + 1}) {
        const auto* pucFrom = reinterpret_cast<const uint8_t*>(payload.data()) + (ullFrom - PACK_HEAD_SIZE);
        const uint32_t ulFrom = crc32mpeg2::Bytewise(pucFrom, payload.size() - (ullFrom - PACK_HEAD_SIZE),
                                                     UPDATE_CRC_INIT);
        uint32_t ulCrc = UPDATE_CRC_INIT;
        uint64_t ullOffset = ullFrom;
        ASSERT_EQ(UPDATE_CrcMappedFile(fd.get(), &ullOffset, &ulCrc, 0), 0) << ullFrom;
        EXPECT_EQ(ullOffset, PACK_HEAD_SIZE + payload.size());
        EXPECT_EQ(ulCrc, ulFrom) << "mapped from " << ullFrom;

        // The stream stops after its limit and goes on from there.
        PageBuffer buffer;
        ulCrc = UPDATE_CRC_INIT;
        ullOffset = ullFrom;
        EXPECT_EQ(UPDATE_CrcStreamFile(fd.get(), &ullOffset, PACK_MAP_WINDOW_SIZE, &ulCrc, &buffer), 0);
        EXPECT_EQ(ullOffset, ullFrom + PACK_MAP_WINDOW_SIZE);
        EXPECT_EQ(UPDATE_CrcStreamFile(fd.get(), &ullOffset, UINT64_MAX, &ulCrc, &buffer), 1);
        EXPECT_EQ(ulCrc, ulFrom) << "streamed from " << ullFrom;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % PageBuffer::PageSize(), 0u);
    }

    // A pipe cannot be mapped: the whole payload is read.
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    uint64_t ullOffset = PACK_HEAD_SIZE;
    uint32_t ulCrc = UPDATE_CRC_INIT;
    EXPECT_EQ(UPDATE_CrcMappedFile(readEnd.get(), &ullOffset, &ulCrc, 0), -1);
    EXPECT_EQ(ullOffset, PACK_HEAD_SIZE);
    EXPECT_EQ(ulCrc, UPDATE_CRC_INIT);
}

TEST(PageBufferTest, StartsOnAPageBoundary) {
    for (const std::size_t ulSize : {std::size_t{1}, std::size_t{8192}, std::size_t{PACK_IO_BUF_SIZE}}) {
        PageBuffer buffer(ulSize);
        ASSERT_TRUE(buffer.valid());
        EXPECT_EQ(buffer.size(), ulSize);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % PageBuffer::PageSize(), 0u) << ulSize;
    }
    EXPECT_FALSE(PageBuffer(0).valid());
}

TEST(PackCrcSum, ConvertsLikeSignedDecimal) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {"4294967295", 0xFFFFFFFFu},
        {"58124007", 58124007u},
        {"0x0376E6E7", 0u},  // hexadecimal is not understood: "0", then stop
        {"  \t42", 42u},
        {"+42", 42u},
        {"-1", 0xFFFFFFFFu},
        {"-58124007", 4236843289u},
        {"", 0u},
        {"abc", 0u},
        {"- 5", 0u},
        {"12ab3", 12u},
        {"4294967296", 0u},
        {"9999999999999999", 1874919423u},
    };
    for (const Case& c : cases) EXPECT_EQ(UPDATE_ParseCrcSum(c.text), c.value) << '"' << c.text << '"';
}

TEST(PackVersionInfo, SplitsFieldsAtEveryDollarWithWidths) {
    struct Case {
        std::string text;
        std::string inner;
        std::string second;
        std::string pub;
        std::string crc;
        uint32_t fields;
    };
    const std::string longInner(180, 'i');
    const std::string longSecond(40, 's');
    const Case cases[] = {
        {"IN$SEC$R0116P00$123$extra$more", "IN", "SEC", "R0116P00", "123", 6},
        {"IN$SEC$R0116P00", "IN", "SEC", "R0116P00", "", 3},
        {"IN$$R0116P00$", "IN", "", "R0116P00", "", 4},
        {"IN", "IN", "", "", "", 1},
        {longInner + "$" + longSecond + "$P$12345678901234567890", std::string(128, 'i'), std::string(32, 's'),
         "P", "1234567890123456", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char szText[PACK_VERSION_INFO_LEN + 1] = {};
        std::memcpy(szText, c.text.data(), std::min<std::size_t>(c.text.size(), PACK_VERSION_INFO_LEN));
        UPDATE_VERSION_FIELDS_S stFields;
        UPDATE_SplitVersionInfo(szText, &stFields);
        EXPECT_EQ(stFields.szInnerVersion, c.inner);
        EXPECT_EQ(stFields.szSecond, c.second);
        EXPECT_EQ(stFields.szPubVersion, c.pub);
        EXPECT_EQ(stFields.szCrcSum, c.crc);
        EXPECT_EQ(stFields.ulFieldNum, c.fields);
        // The caller's text now reads as its first field alone.
        EXPECT_EQ(std::string(szText), c.text.substr(0, c.text.find('$')));
    }
}

// A version block filled to its last byte has no NUL; the split stays inside it.
TEST(PackVersionInfo, UnterminatedBlockStaysInBounds) {
    struct Block {
        char szText[PACK_VERSION_INFO_LEN];
        char szAfter[8];
    } stBlock;
    std::memset(stBlock.szText, 'a', sizeof(stBlock.szText));
    std::memcpy(stBlock.szText + 200, "$b$c$9", 6);
    std::memcpy(stBlock.szAfter, "$zz$zz", 7);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(stBlock.szText, &stFields);
    EXPECT_EQ(stFields.ulFieldNum, 4u);
    EXPECT_EQ(std::string(stFields.szCrcSum), "9" + std::string(PACK_CRC_SUM_LEN - 1, 'a'));
    EXPECT_STREQ(stBlock.szAfter, "$zz$zz");
}

TEST(PackHead, ReadsTableAndCount) {
    TempDir dir;
    const std::string path = dir / "Program.bin";

    // Fourteen descriptors in the header, all with data, to show that slots
    // beyond the count are never taken from the file.
    auto full = [](uint32_t count) {
        std::string bytes = MakeHeader("v", "B", count);
        for (uint32_t slot = 0; slot < PACK_HEAD_FILE_NUM; ++slot) {
            PutDesc(bytes, slot, ("m" + std::to_string(slot)).c_str(), 100 + slot, 5000 + slot, 7 * slot, slot);
        }
        return bytes;
    };

    struct SlotCheck {
        uint32_t slot;
        uint32_t length;  // 0: absent
    };
    struct Case {
        const char* name;
        std::function<std::string()> make;
        bool ok;
        const char* message;  // expected log text, %s standing for the path
        uint32_t count;
        std::vector<SlotCheck> slots;
    };
    const Case cases[] = {
        {"file of 1000 bytes", [] { return std::string(1000, 'x'); }, false,
         "Read image file failed. BinFile:%s\n", 0, {}},
        {"file of exactly 2048 bytes", [] { return std::string(2048, 'x'); }, false,
         "Read image file failed. BinFile:%s\n", 0, {}},
        {"count cut by the end of file", [] { return std::string(2048, '\0') + "\x05\x00"; }, false,
         "Read image file failed. BinFile:%s\n", 0, {}},
        {"count 0", [&] { return full(0); }, false, "Read image file failed. BinFile:%s\n", 0, {}},
        {"table size beyond 32 bits", [&] { return full(0xFFFFFFFFu); }, false, "malloc pstFileStruct failed.\n",
         0, {}},
        {"count 5, slot 8 asked", [&] { return full(5); }, true, "sub image count 5\n", 5,
         {{0, 100}, {4, 104}, {5, 0}, {8, 0}, {13, 0}}},
        {"count 3, file ends after two descriptors",
         [] {
             std::string bytes = MakeHeader("v", "B", 3).substr(0, PACK_FILE_TABLE_OFFSET);
             PutDesc(bytes, 0, "a", 11, 4096);
             PutDesc(bytes, 1, "b", 22, 4107);
             return bytes;
         },
         true, "sub image count 3\n", 3, {{0, 11}, {1, 22}, {2, 0}}},
        {"descriptor cut in the middle",
         [] {
             std::string bytes = MakeHeader("v", "B", 2).substr(0, PACK_FILE_TABLE_OFFSET);
             PutDesc(bytes, 0, "a", 11, 4096);
             PutDesc(bytes, 1, "b", 0x22222222u, 0x33333333u);
             bytes.resize(UPDATE_FileDescOffset(1) + 130);  // FileLength half present
             return bytes;
         },
         true, "sub image count 2\n", 2, {{0, 11}, {1, 0x2222u}}},
        {"huge count on a small file", [&] { return full(1000000); }, true, "sub image count 1000000\n", 1000000,
         {{13, 113}, {14, 0}, {999999, 0}}},
        {"fifteenth descriptor inside the payload",
         [&] {
             std::string bytes = full(15);
             PutDesc(bytes, 14, "slave", 4321, 4212);
             return bytes + std::string(4321, 's');
         },
         true, "sub image count 15\n", 15, {{13, 113}, {14, 4321}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.make());
        ScratchLog log(dir);
        auto pstTable = UPDATE_ReadPackHead(path.c_str());
        std::string message = c.message;
        if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, path);
        EXPECT_EQ(log.Count(message), 1u) << log.Text();
        ASSERT_EQ(pstTable != nullptr, c.ok);
        if (!pstTable) continue;
        EXPECT_EQ(pstTable->ulFileNum, c.count);
        EXPECT_LE(pstTable->astFile.size(), std::size_t{PACK_HEAD_FILE_NUM + 1});
        for (const SlotCheck& s : c.slots) {
            const UPDATE_FILE_S& stFile = pstTable->Slot(s.slot);
            EXPECT_EQ(stFile.FileLength, s.length) << "slot " << s.slot;
            if (s.length == 0) {
                const UPDATE_FILE_S stZero = {};
                EXPECT_EQ(std::memcmp(&stFile, &stZero, sizeof(stZero)), 0) << "slot " << s.slot;
            }
        }
    }
}

TEST(PackHead, DescriptorFieldsAtTheirOffsets) {
    TempDir dir;
    const std::string path = dir / "Program.bin";
    std::string bytes = MakeHeader("v", "B", 2);
    PutDesc(bytes, 1, "uImage", 0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u);
    WriteFile(path, bytes);
    auto pstTable = UPDATE_ReadPackHead(path.c_str());
    ASSERT_TRUE(pstTable);
    const UPDATE_FILE_S& stFile = pstTable->Slot(1);
    EXPECT_STREQ(stFile.FileName, "uImage");
    EXPECT_EQ(stFile.FileLength, 0x01020304u);
    EXPECT_EQ(stFile.FileOffset, 0x05060708u);
    EXPECT_EQ(stFile.FlashOffset, 0x090A0B0Cu);
    EXPECT_EQ(stFile.ulReserved, 0x0D0E0F10u);
}

TEST(PackHead, MissingFileIsNoTable) {
    TempDir dir;
    ScratchLog log(dir);
    const std::string path = dir / "nothing.bin";
    EXPECT_EQ(UPDATE_ReadPackHead(path.c_str()), nullptr);
    EXPECT_EQ(log.Count("Get patifition failed. BinFile:" + path + "\n"), 1u);
}
