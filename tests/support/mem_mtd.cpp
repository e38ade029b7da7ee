/*
 * Simulates flash in memory for tests, in two layers. MemMtd holds the bytes and, per block, a bad
 * mark and the next programmable page; Write and Erase check a whole request against these before
 * changing a byte, and their refusals go into the violation list. The device-node calls clip or
 * range-check offsets, hand over to the driver calls and turn a negative errno into -1 with errno
 * set. MemEnvFlash adds a position and planned failures: an operation first counts itself and
 * looks for an injected result, then for lost power, and only then reaches the chip.
 */
#include "mem_mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

// NOR ignores pageSize and uses 1, so the page arithmetic below holds for both types.
MemMtd::MemMtd(Type type, uint32_t blocks, uint32_t blockSize, uint32_t pageSize, std::set<uint32_t> factoryBad)
    : m_type(type),
      m_blockSize(blockSize),
      m_pageSize(type == Type::kNand ? pageSize : 1),
      m_data(static_cast<std::size_t>(blocks) * blockSize, 0xFF),
      m_bad(blocks, false),
      m_nextPage(blocks, 0) {
    if (blockSize == 0 || m_pageSize == 0 || blockSize % m_pageSize != 0) std::abort();
    // at() throws on a block number outside the chip.
    for (uint32_t block : factoryBad) m_bad.at(block) = true;
}

MemMtd MemMtd::NorHolding(const std::vector<uint8_t>& content, uint32_t sectorSize) {
    if (content.size() % sectorSize != 0) std::abort();
    MemMtd chip(Type::kNor, static_cast<uint32_t>(content.size() / sectorSize), sectorSize);
    chip.Preload(0, content);
    return chip;
}

int MemMtd::Refuse(int error, const std::string& why) {
    m_violations.push_back(why);
    return error;
}

int MemMtd::Read(uint32_t offset, uint8_t* buf, uint32_t len) const {
    // The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass.
    if (uint64_t{offset} + len > m_data.size()) return -EINVAL;
    if (len > 0) std::memcpy(buf, m_data.data() + offset, len);
    return static_cast<int>(len);
}

int MemMtd::Write(uint32_t offset, const uint8_t* buf, uint32_t len) {
    // Logged before any check, and only with the first block, so a write across two blocks leaves
    // one entry.
    m_journal.push_back("write " + std::to_string(offset / m_blockSize));
    if (uint64_t{offset} + len > m_data.size()) return Refuse(-EINVAL, "write past the end");
    if (len == 0) return 0;
    if (m_type == Type::kNand) return WriteNand(offset, buf, len);
    for (uint32_t i = 0; i < len; ++i) m_data[offset + i] &= buf[i];  // a NOR write only clears bits
    return static_cast<int>(len);
}

int MemMtd::WriteNand(uint32_t offset, const uint8_t* buf, uint32_t len) {
    if (offset % m_pageSize != 0 || len % m_pageSize != 0) return Refuse(-EINVAL, "write of part of a page");
    for (uint32_t at = offset; at < offset + len; at += m_pageSize) {
        uint32_t block = at / m_blockSize;
        if (m_bad[block]) return Refuse(-EIO, "write to bad block " + std::to_string(block));
        // After page 3 is programmed m_nextPage is 4: page 3 is refused, page 6 is accepted and
        // closes 4 and 5.
        if ((at % m_blockSize) / m_pageSize < m_nextPage[block]) {
            return Refuse(-EIO, "write to a page not erased, or below a programmed one, at " + std::to_string(at));
        }
    }
    std::memcpy(m_data.data() + offset, buf, len);
    Programmed(offset, len);
    return static_cast<int>(len);
}

int MemMtd::Erase(uint32_t offset, uint32_t len) {
    m_journal.push_back("erase " + std::to_string(offset / m_blockSize));
    if (offset % m_blockSize != 0 || len % m_blockSize != 0 || len == 0) {
        return Refuse(-EINVAL, "erase of part of a block");
    }
    if (uint64_t{offset} + len > m_data.size()) return Refuse(-EINVAL, "erase past the end");
    for (uint32_t block = offset / m_blockSize; block < (offset + len) / m_blockSize; ++block) {
        // One bad block refuses the whole range before any good block in it is erased.
        if (m_bad[block]) return Refuse(-EIO, "erase of bad block " + std::to_string(block));
    }
    std::fill(m_data.begin() + offset, m_data.begin() + offset + len, 0xFF);
    std::fill(m_nextPage.begin() + offset / m_blockSize, m_nextPage.begin() + (offset + len) / m_blockSize, 0);
    return 0;
}

int MemMtd::IsBad(uint32_t offset) const {
    if (offset >= m_data.size()) return -EINVAL;
    return m_bad[offset / m_blockSize] ? 1 : 0;
}

// Only the mark changes; the block's bytes stay readable.
int MemMtd::MarkBad(uint32_t offset) {
    if (offset >= m_data.size()) return -EINVAL;
    if (m_type == Type::kNor) return -EOPNOTSUPP;
    m_bad[offset / m_blockSize] = true;
    return 0;
}

// The range must fit the chip, as std::copy checks nothing. Old bytes are replaced, not ANDed,
// even on NOR.
void MemMtd::Preload(uint32_t offset, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), m_data.begin() + offset);
    // Pages that hold data were programmed; the first fully erased pages
    // of a block may still be, as after a partial write.
    for (uint32_t at = offset - offset % m_pageSize; at < offset + bytes.size(); at += m_pageSize) {
        auto page = m_data.begin() + at;
        if (std::any_of(page, page + m_pageSize, [](uint8_t b) { return b != 0xFF; })) Programmed(at, m_pageSize);
    }
}

void MemMtd::Garble(uint32_t offset, uint32_t len, uint8_t value) {
    std::fill(m_data.begin() + offset, m_data.begin() + offset + len, value);
    // Widened down to the page start: with 0x800 pages, offset 0x900 and length 0x100 become 0x800
    // and 0x200. Unlike Preload, this counts pages as programmed even if value is 0xFF.
    Programmed(offset - offset % m_pageSize, len + offset % m_pageSize);
}

// Example with 0x20000 blocks and 0x800 pages: offset 0x1F800, length 0x1000 ends at 0x207FF, so
// block 0 becomes full (64) and block 1 gets at least 1. A zero length must return early, or last
// would fall before offset.
void MemMtd::Programmed(uint32_t offset, uint32_t len) {
    if (m_type == Type::kNor || len == 0) return;
    uint32_t last = offset + len - 1;
    uint32_t block = last / m_blockSize;
    for (uint32_t b = offset / m_blockSize; b < block; ++b) m_nextPage[b] = m_blockSize / m_pageSize;
    // max keeps a range low in the block from reopening pages above it.
    m_nextPage[block] = std::max(m_nextPage[block], (last % m_blockSize) / m_pageSize + 1);
}

namespace {

// The device node's convention: -1 and errno for a negative errno.
int AsSyscall(int ret) {
    if (ret >= 0) return ret;
    errno = -ret;
    return -1;
}

}  // namespace

int MemMtd::Info(UPDATE_MTD_INFO_S* pstInfo) {
    *pstInfo = UPDATE_MTD_INFO_S{m_type == Type::kNand ? uint32_t{MTD_NANDFLASH} : uint32_t{MTD_NORFLASH}, Size(),
                                 m_blockSize, m_pageSize};
    return 0;
}

int MemMtd::ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) {
    // Must come before the subtraction, which would wrap for an offset past the end.
    if (ullOffset >= Size()) return 0;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ulLen, Size() - ullOffset));
    return AsSyscall(Read(static_cast<uint32_t>(ullOffset), pucBuf, n));
}

int MemMtd::WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) {
    // Such a write never reaches Write, so it leaves neither a journal entry nor a violation.
    if (ullOffset >= Size()) return AsSyscall(-ENOSPC);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ulLen, Size() - ullOffset));
    return AsSyscall(Write(static_cast<uint32_t>(ullOffset), pucBuf, n));
}

// Not clipped like reads and writes: a range past the end is refused and recorded.
int MemMtd::EraseRange(uint32_t ulStart, uint32_t ulLength) { return AsSyscall(Erase(ulStart, ulLength)); }

int MemMtd::BlockIsBad(uint64_t ullBlockOffset) {
    // Compared in 64 bits before the cast, or offset 0x100000000 would be answered as block 0.
    return AsSyscall(ullBlockOffset >= Size() ? -EINVAL : IsBad(static_cast<uint32_t>(ullBlockOffset)));
}

int MemMtd::MarkBlockBad(uint64_t ullBlockOffset) {
    return AsSyscall(ullBlockOffset >= Size() ? -EINVAL : MarkBad(static_cast<uint32_t>(ullBlockOffset)));
}

// The chip keeps no locks: every range is open to writes.
int MemMtd::UnlockRange(uint32_t ulStart, uint32_t ulLength) {
    return AsSyscall(uint64_t{ulStart} + ulLength > Size() ? -EINVAL : 0);
}

int MemEnvFlash::InjectedFault(const EnvFaults::Fail& fail, unsigned& calls) const {
    // Calls count even when no fault is set, so a fault set later must number its call from the
    // object's creation.
    ++calls;
    bool fails = fail.call == EnvFaults::kEveryCall || (fail.call != 0 && calls == fail.call);
    return fails ? fail.result : 0;
}

int MemEnvFlash::SeekStart() {
    if (int injected = InjectedFault(faults.seek, m_seeks)) return injected;
    m_pos = 0;
    return PowerGone() ? -1 : 0;
}

int MemEnvFlash::Read(uint8_t* buf, uint32_t len) {
    if (int injected = InjectedFault(faults.read, m_reads)) return injected;
    if (PowerGone()) return -1;
    // The inner min gives 0 bytes at or past the end instead of a wrapped difference.
    uint32_t n = std::min(len, chip.Size() - std::min(m_pos, chip.Size()));
    if (faults.readPiece != 0) n = std::min(n, faults.readPiece);
    int got = chip.Read(m_pos, buf, n);
    if (got > 0) m_pos += static_cast<uint32_t>(got);
    return got;
}

int MemEnvFlash::Erase(const FLASH_ERASE_INFO_S& range) {
    ops.push_back("erase");
    if (int injected = InjectedFault(faults.erase, m_erases)) return injected;
    if (PowerGone()) return -1;
    int ret = chip.Erase(range.ulStart, range.ulLength);
    if (ret != 0) return ret;
    // Power is spent only on an erase the chip accepted. If it goes here, a 0x20000 range at 0
    // keeps 0xFF up to 0x10000 and 0x00 after it, yet this call still returns 0.
    if (SpendPower()) chip.Garble(range.ulStart + range.ulLength / 2, range.ulLength - range.ulLength / 2, 0x00);
    Changed();
    return 0;
}

int MemEnvFlash::Write(const uint8_t* buf, uint32_t len) {
    ops.push_back("write");
    if (int injected = InjectedFault(faults.write, m_writes)) return injected;
    if (PowerGone()) return -1;
    if (m_pos >= chip.Size()) return -ENOSPC;
    uint32_t n = std::min(len, chip.Size() - m_pos);
    if (faults.writePiece != 0) n = std::min(n, faults.writePiece);
    // A lost write skips SpendPower too, so it uses none of the budget.
    if (!faults.loseWrites) {
        // A cut in the middle of a write leaves its first half.
        uint32_t kept = SpendPower() ? n / 2 : n;
        int ret = chip.Write(m_pos, buf, kept);
        if (ret < 0) return ret;
        if (faults.flipBitAfterWrite) chip.FlipBit(m_pos);
    }
    // Moves by n even if fewer bytes were kept, matching the success reported; only reading back
    // shows the loss.
    m_pos += n;
    Changed();
    return static_cast<int>(n);
}

}  // namespace testsupport
