#pragma once
// A flash chip in memory that keeps the rules the MTD driver's hardware
// keeps, so that a test sees the failure a device would give:
//
// - NAND: a block is erased whole; a page is programmed once between two
//   erases, its pages in order (never below one already programmed); writes
//   cover whole pages; a bad block (from the factory, or marked) refuses
//   erase and write.
// - NOR: a sector is erased whole; a write only clears bits (the cell keeps
//   old AND new), at any offset and length.
//
// Erased bytes read 0xFF. A call that breaks a rule fails with the driver's
// error and is kept in Violations(), so a test can also insist that the
// code under test never tried. The chip is an UPDATE_MtdDevice as well, so
// that the code that drives a device node can drive it.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootenv/env.h"
#include "mtd/mtd_device.h"

namespace testsupport {

class MemMtd final : public UPDATE_MtdDevice {
public:
    enum class Type { kNand, kNor };
    static constexpr uint32_t kNorSector = 0x1000;
    static constexpr uint32_t kNandPage = 0x800;

    // blocks erase blocks of blockSize bytes; pageSize is the NAND write
    // unit (NOR writes single bytes). factoryBad: block numbers.
    MemMtd(Type type, uint32_t blocks, uint32_t blockSize, uint32_t pageSize = kNandPage,
           std::set<uint32_t> factoryBad = {});
    // A NOR chip of 4 KiB sectors holding the bytes (a whole number of sectors).
    static MemMtd NorHolding(const std::vector<uint8_t>& content, uint32_t sectorSize = kNorSector);

    Type type() const { return m_type; }
    uint32_t Size() const { return static_cast<uint32_t>(m_data.size()); }
    uint32_t BlockSize() const { return m_blockSize; }
    const std::vector<uint8_t>& Bytes() const { return m_data; }

    // The driver's calls: bytes done, 0, or a negative errno.
    int Read(uint32_t offset, uint8_t* buf, uint32_t len) const;
    int Write(uint32_t offset, const uint8_t* buf, uint32_t len);
    int Erase(uint32_t offset, uint32_t len);
    // MEMGETBADBLOCK and MEMSETBADBLOCK: 1 bad, 0 good, or a negative errno.
    int IsBad(uint32_t offset) const;
    int MarkBad(uint32_t offset);

    // The same as the device node answers them (-1 and errno on failure);
    // reads and writes stop at the chip's end as pread and pwrite do.
    int Info(UPDATE_MTD_INFO_S* pstInfo) override;
    int64_t Length() override { return Size(); }
    int ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) override;
    int WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) override;
    int EraseRange(uint32_t ulStart, uint32_t ulLength) override;
    int BlockIsBad(uint64_t ullBlockOffset) override;
    int MarkBlockBad(uint64_t ullBlockOffset) override;
    int UnlockRange(uint32_t ulStart, uint32_t ulLength) override;

    // What was on the chip before the test: programmed there, outside the rules.
    void Preload(uint32_t offset, const std::vector<uint8_t>& bytes);
    // Cells that did not take what was written, or an erase cut short:
    // bytes set outside the rules.
    void Garble(uint32_t offset, uint32_t len, uint8_t value);
    void FlipBit(uint32_t offset) { m_data.at(offset) ^= 0x01; }

    // "erase N" and "write N" (block numbers) for every erase and write
    // call, allowed or not.
    const std::vector<std::string>& Journal() const { return m_journal; }
    void ClearJournal() { m_journal.clear(); }
    const std::vector<std::string>& Violations() const { return m_violations; }

private:
    int Refuse(int error, const std::string& why);
    int WriteNand(uint32_t offset, const uint8_t* buf, uint32_t len);
    // Marks the pages under the range as programmed.
    void Programmed(uint32_t offset, uint32_t len);

    Type m_type;
    uint32_t m_blockSize;
    uint32_t m_pageSize;
    std::vector<uint8_t> m_data;
    std::vector<bool> m_bad;
    std::vector<uint32_t> m_nextPage;  // per block: the lowest page that may still be programmed
    std::vector<std::string> m_journal;
    std::vector<std::string> m_violations;
};

// Where and how a MemEnvFlash fails.
struct EnvFaults {
    static constexpr unsigned kEveryCall = ~0u;
    // The call-th call of the operation (kEveryCall: each) fails with result.
    struct Fail {
        unsigned call = 0;  // 0: none
        int result = -1;
    };
    Fail seek, read, erase, write;
    uint32_t readPiece = 0;   // most bytes one read gives (0: all asked for)
    uint32_t writePiece = 0;  // most bytes one write takes (0: all given)
    bool loseWrites = false;  // a write reports success and programs nothing
    bool flipBitAfterWrite = false;  // the first byte of each write comes out with bit 0 flipped
    // Erases and writes left before the power goes, shared by the copies of
    // one device (null or negative: it never goes). The change during which it
    // goes is left half done: half of an erase's range holds 0x00, half of a
    // write's bytes are programmed. Afterwards every call fails.
    int* powerBudget = nullptr;
};

// One environment copy on a chip, as the MTD character device offers it: a
// position, reads and writes that stop at the end of the device, MEMERASE
// of a range.
class MemEnvFlash final : public UPDATE_EnvFlash {
public:
    explicit MemEnvFlash(MemMtd onChip, EnvFaults withFaults = {}) : chip(std::move(onChip)), faults(withFaults) {}

    int SeekStart() override;
    int Read(uint8_t* buf, uint32_t len) override;
    int Erase(const FLASH_ERASE_INFO_S& range) override;
    int Write(const uint8_t* buf, uint32_t len) override;

    const std::vector<uint8_t>& Data() const { return chip.Bytes(); }

    MemMtd chip;
    EnvFaults faults;
    std::vector<std::string> ops;  // "erase" and "write", every call
    // Told after every erase and write that changed the chip.
    std::function<void()> observer;

private:
    // The injected result of this call of the operation, or 0.
    int InjectedFault(const EnvFaults::Fail& fail, unsigned& calls) const;
    bool PowerGone() const { return faults.powerBudget && *faults.powerBudget == 0; }
    // Counts one change; true when the power goes during it.
    bool SpendPower() { return faults.powerBudget && *faults.powerBudget > 0 && --*faults.powerBudget == 0; }
    void Changed() const {
        if (observer) observer();
    }

    uint32_t m_pos = 0;
    unsigned m_seeks = 0, m_reads = 0, m_erases = 0, m_writes = 0;
};

}  // namespace testsupport
