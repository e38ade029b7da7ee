// One variable of the boot environment: parsing and editing an area as U-Boot
// stores it, and the change of both copies on an in-memory flash that can
// lose power after any erase or write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/env.h"
#include "bootenv/env_var.h"
#include "mem_mtd.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNew = UPDATE_ENV_SIZE_NEW;
constexpr uint32_t kOld = UPDATE_ENV_SIZE_OLD;

void PutCrc(Bytes& area, uint32_t size) {
    uint32_t crc = UPDATE_EnvCrc32(0, area.data() + 4, size - 4);
    for (int i = 0; i < 4; ++i) area[i] = static_cast<uint8_t>(crc >> (8 * i));
}

// An area of `size` bytes (the device may be larger: `devLen`) whose data
// are the given raw bytes, then `pad` to the end, with a valid CRC.
Bytes Area(const std::string& raw, uint32_t size = kNew, uint8_t pad = 0x00, uint32_t devLen = 0) {
    Bytes area(std::max(size, devLen), pad);
    std::copy(raw.begin(), raw.end(), area.begin() + 4);
    PutCrc(area, size);
    return area;
}

// The entry list as raw bytes: every entry NUL-ended, then the empty entry.
std::string List(const std::vector<std::string>& entries) {
    std::string raw;
    for (const auto& e : entries) raw += e + '\0';
    return raw + '\0';
}

// The entry list of an area up to its empty entry.
std::vector<std::string> Entries(const Bytes& area, uint32_t size) {
    std::vector<std::string> out;
    for (uint32_t i = 4; i < size && area[i] != 0;) {
        std::string e(reinterpret_cast<const char*>(area.data() + i));
        out.push_back(e);
        i += static_cast<uint32_t>(e.size()) + 1;
    }
    return out;
}

bool ValidOver(const Bytes& area, uint32_t size) {
    Bytes copy = area;
    PutCrc(copy, size);
    return area.size() >= size && std::equal(copy.begin(), copy.begin() + 4, area.begin());
}

TEST(EnvVarArea, SetsChangesAndRemovesOneVariableKeepingTheOthers) {
    const std::vector<std::string> base = {"bootdelay=1", "recovery_status=in_progress", "bootcmd=nboot 0x8"};
    struct Row {
        const char* what;
        std::vector<std::string> before;
        const char* value;  // null: remove
        int result;
        std::vector<std::string> after;
    } rows[] = {
        {"added last", {"bootdelay=1", "bootcmd=nboot 0x8"}, "in_progress", UPDATE_ENV_EDIT_CHANGED,
         {"bootdelay=1", "bootcmd=nboot 0x8", "recovery_status=in_progress"}},
        {"changed in place", base, "failed", UPDATE_ENV_EDIT_CHANGED,
         {"bootdelay=1", "recovery_status=failed", "bootcmd=nboot 0x8"}},
        {"removed", base, nullptr, UPDATE_ENV_EDIT_CHANGED, {"bootdelay=1", "bootcmd=nboot 0x8"}},
        {"empty value removes", base, "", UPDATE_ENV_EDIT_CHANGED, {"bootdelay=1", "bootcmd=nboot 0x8"}},
        {"already so", base, "in_progress", UPDATE_ENV_EDIT_SAME, base},
        {"absent stays absent", {"bootdelay=1"}, nullptr, UPDATE_ENV_EDIT_SAME, {"bootdelay=1"}},
        {"empty environment", {}, "in_progress", UPDATE_ENV_EDIT_CHANGED, {"recovery_status=in_progress"}},
        // Entries without "=" and names that only begin like the variable are no match.
        {"entries without =", {"recovery_status", "recovery_statusx=1", "x=recovery_status=a"}, "failed",
         UPDATE_ENV_EDIT_CHANGED,
         {"recovery_status", "recovery_statusx=1", "x=recovery_status=a", "recovery_status=failed"}},
        {"remove keeps entries without =", {"recovery_status", "a=1"}, nullptr, UPDATE_ENV_EDIT_SAME,
         {"recovery_status", "a=1"}},
        // Of two entries the first keeps the place and the second goes.
        {"duplicates", {"recovery_status=a", "k=v", "recovery_status=b"}, "failed", UPDATE_ENV_EDIT_CHANGED,
         {"recovery_status=failed", "k=v"}},
        {"duplicates with the value", {"recovery_status=failed", "recovery_status=x"}, "failed",
         UPDATE_ENV_EDIT_CHANGED, {"recovery_status=failed"}},
        {"all duplicates removed", {"recovery_status=a", "k=v", "recovery_status=b"}, nullptr,
         UPDATE_ENV_EDIT_CHANGED, {"k=v"}},
    };
    for (const Row& r : rows) {
        for (uint8_t pad : {uint8_t{0x00}, uint8_t{0xFF}}) {
            Bytes area = Area(List(r.before), kNew, pad);
            Bytes orig = area;
            EXPECT_EQ(UPDATE_EnvSetVarInArea(area.data(), kNew, "recovery_status", r.value), r.result) << r.what;
            EXPECT_EQ(Entries(area, kNew), r.after) << r.what;
            EXPECT_TRUE(ValidOver(area, kNew)) << r.what;
            if (r.result == UPDATE_ENV_EDIT_SAME) {
                EXPECT_EQ(area, orig) << r.what;
            }
            // Past the longer of the two lists every byte is as it was.
            std::size_t used = std::max(List(r.before).size(), List(r.after).size()) + 4;
            EXPECT_TRUE(std::equal(area.begin() + used, area.end(), orig.begin() + used)) << r.what;
        }
    }
}

TEST(EnvVarArea, ShorterListLeavesNulsAndLongerListTakesPadding) {
    std::string before = List({"a=1", "recovery_status=in_progress", "b=2"});
    Bytes area = Area(before, kNew, 0xFF);
    ASSERT_EQ(UPDATE_EnvSetVarInArea(area.data(), kNew, "recovery_status", "failed"), UPDATE_ENV_EDIT_CHANGED);
    std::string after = List({"a=1", "recovery_status=failed", "b=2"});
    EXPECT_EQ(std::string(area.begin() + 4, area.begin() + 4 + after.size()), after);
    // The five freed bytes up to the old empty entry are NULs, then padding as before.
    for (std::size_t i = after.size(); i < before.size(); ++i) EXPECT_EQ(area[4 + i], 0) << i;
    EXPECT_EQ(area[4 + before.size()], 0xFF);
}

TEST(EnvVarArea, FullEnvironmentAndBrokenAreasAreLeftAlone) {
    // Lists that leave a few bytes free: too few for the change.
    std::string filler(kNew - 4 - 2 - 6, 'x');
    std::string exact = "f=" + filler.substr(0, filler.size() - 1) + '\0' + '\0';  // 5 bytes free
    struct Row {
        const char* what;
        std::string raw;
        const char* name;
        const char* value;
        int result;
    } rows[] = {
        {"no room for the new entry", exact, "recovery_status", "in_progress", UPDATE_ENV_EDIT_FULL},
        {"no room for a longer value",
         "recovery_status=x" + std::string(1, '\0') + "f=" + filler.substr(0, filler.size() - 18) + '\0' + '\0',
         "recovery_status", "in_progress_longer", UPDATE_ENV_EDIT_FULL},
        {"entry without NUL", std::string(kNew - 4, 'y'), "recovery_status", "in_progress", UPDATE_ENV_EDIT_NOT_ENV},
        {"name with =", List({"a=1"}), "a=b", "1", UPDATE_ENV_EDIT_NOT_ENV},
        {"empty name", List({"a=1"}), "", "1", UPDATE_ENV_EDIT_NOT_ENV},
    };
    for (const Row& r : rows) {
        Bytes area(kNew, 0);
        std::copy(r.raw.begin(), r.raw.begin() + std::min<std::size_t>(r.raw.size(), kNew - 4), area.begin() + 4);
        PutCrc(area, kNew);
        Bytes orig = area;
        EXPECT_EQ(UPDATE_EnvSetVarInArea(area.data(), kNew, r.name, r.value), r.result) << r.what;
        EXPECT_EQ(area, orig) << r.what;
    }
    // A list that ends on the last byte without an empty entry still reads, and a removal fits.
    std::string noEnd = "recovery_status=failed" + std::string(1, '\0') + "f=";
    noEnd += std::string(kNew - 4 - noEnd.size() - 1, 'z') + '\0';
    Bytes area(kNew, 0);
    std::copy(noEnd.begin(), noEnd.end(), area.begin() + 4);
    PutCrc(area, kNew);
    char value[32];
    EXPECT_EQ(UPDATE_EnvGetVar(area.data(), kNew, "recovery_status", value, sizeof(value)), 1);
    EXPECT_STREQ(value, "failed");
    EXPECT_EQ(UPDATE_EnvSetVarInArea(area.data(), kNew, "recovery_status", nullptr), UPDATE_ENV_EDIT_CHANGED);
    EXPECT_EQ(Entries(area, kNew).size(), 1u);
    EXPECT_EQ(UPDATE_EnvGetVar(area.data(), kNew, "recovery_status", value, sizeof(value)), 0);
}

TEST(EnvVarArea, ReadsTheValueAsTheBootLoaderWould) {
    struct Row {
        std::vector<std::string> entries;
        int result;
        const char* value;
    } rows[] = {
        {{"a=1", "recovery_status=in_progress"}, 1, "in_progress"},
        {{"recovery_status=a", "recovery_status=failed"}, 1, "failed"},  // the later entry counts
        {{"recovery_status=a", "recovery_status="}, 0, ""},              // an empty value deletes
        {{"recovery_status", "a=1"}, 0, ""},
        {{}, 0, ""},
    };
    for (const Row& r : rows) {
        Bytes area = Area(List(r.entries));
        char value[16] = "junk";
        EXPECT_EQ(UPDATE_EnvGetVar(area.data(), kNew, "recovery_status", value, sizeof(value)), r.result);
        EXPECT_STREQ(value, r.value);
    }
    // A value longer than the buffer is cut to fit.
    Bytes area = Area(List({"recovery_status=in_progress"}));
    char shortValue[4];
    EXPECT_EQ(UPDATE_EnvGetVar(area.data(), kNew, "recovery_status", shortValue, sizeof(shortValue)), 1);
    EXPECT_STREQ(shortValue, "in_");
}

TEST(EnvVarArea, TheCrcDecidesTheSize) {
    std::string raw = List({"bootcmd=x"});
    Bytes smallArea = Area(raw, kNew, 0, kOld);   // valid over 128 KiB only
    Bytes largeArea = Area(raw, kOld, 0);        // valid over 512 KiB only
    Bytes neither = largeArea;
    neither[100] ^= 1;
    EXPECT_EQ(UPDATE_EnvValidSize(smallArea.data(), kOld), kNew);
    EXPECT_EQ(UPDATE_EnvValidSize(largeArea.data(), kOld), kOld);
    EXPECT_EQ(UPDATE_EnvValidSize(neither.data(), kOld), 0u);
    // A copy read shorter than the area is not valid over it.
    EXPECT_EQ(UPDATE_EnvValidSize(largeArea.data(), kOld - 1), 0u);
}

using testsupport::EnvFaults;
using testsupport::MemEnvFlash;
using testsupport::MemMtd;

// One copy on NOR flash that loses power after *budget changes (see
// EnvFaults; negative: never), written in pieces of 32 KiB.
MemEnvFlash CutCopy(const Bytes& init, int* budget) {
    EnvFaults faults;
    faults.powerBudget = budget;
    faults.writePiece = 0x8000;
    return MemEnvFlash(MemMtd::NorHolding(init), faults);
}

// Notes the copy's name in journal at each erase it makes.
void NoteErases(MemEnvFlash& copy, std::vector<std::string>* journal, const char* name) {
    copy.observer = [&copy, journal, name] {
        if (copy.ops.back() == "erase") journal->push_back(name);
    };
}

struct Work {
    Bytes env = Bytes(UPDATE_ENV_BUF_SIZE);
    Bytes bak = Bytes(UPDATE_ENV_BUF_SIZE);
};

int SetBoth(MemEnvFlash& env, MemEnvFlash& bak, const char* value) {
    Work work;
    return UPDATE_EnvSetVarCopies(env, bak, "recovery_status", value, work.env.data(), work.bak.data());
}

// The entries the boot loader finds: the environment when valid, else the backup.
std::vector<std::string> BootLoaderView(const Bytes& env, const Bytes& bak, bool* valid) {
    for (const Bytes* copy : {&env, &bak}) {
        uint32_t size = UPDATE_EnvValidSize(copy->data(), static_cast<uint32_t>(copy->size()));
        if (size != 0) {
            *valid = true;
            return Entries(*copy, size);
        }
    }
    *valid = false;
    return {};
}

TEST(EnvVarCopies, EachValidCopyTakesTheChangeTheOtherCopyFirst) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    int budget = -1;
    // Copies that differ, at their own sizes: each keeps its own other entries.
    Bytes envOrig = Area(List({"a=1", "recovery_status=old"}), kNew, 0xFF, kOld);
    Bytes bakOrig = Area(List({"b=2"}), kOld, 0x00, kOld + 0x20000);
    std::vector<std::string> erased;
    MemEnvFlash env = CutCopy(envOrig, &budget), bak = CutCopy(bakOrig, &budget);
    NoteErases(env, &erased, "env");
    NoteErases(bak, &erased, "bak");
    ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0);
    EXPECT_EQ(erased, (std::vector<std::string>{"bak", "env"}));
    EXPECT_EQ(Entries(env.Data(), kNew), (std::vector<std::string>{"a=1", "recovery_status=in_progress"}));
    EXPECT_EQ(Entries(bak.Data(), kOld), (std::vector<std::string>{"b=2", "recovery_status=in_progress"}));
    EXPECT_TRUE(ValidOver(env.Data(), kNew));
    EXPECT_TRUE(ValidOver(bak.Data(), kOld));
    // Bytes past each copy's area are not erased.
    EXPECT_TRUE(std::equal(env.Data().begin() + kNew, env.Data().end(), envOrig.begin() + kNew));
    EXPECT_TRUE(std::equal(bak.Data().begin() + kOld, bak.Data().end(), bakOrig.begin() + kOld));

    // Nothing to change: nothing erased.
    env.ops.clear();
    bak.ops.clear();
    ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0);
    EXPECT_TRUE(env.ops.empty() && bak.ops.empty());
    ASSERT_EQ(SetBoth(env, bak, nullptr), 0);
    EXPECT_EQ(Entries(env.Data(), kNew), std::vector<std::string>{"a=1"});
    EXPECT_EQ(Entries(bak.Data(), kOld), std::vector<std::string>{"b=2"});
    EXPECT_TRUE(log.Messages().empty());
}

TEST(EnvVarCopies, ACopyThatIsNotValidGetsTheEnvironmentFirst) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    const std::vector<std::string> entries = {"bootcmd=nboot", "bootdelay=3"};
    const std::vector<std::string> flagged = {"bootcmd=nboot", "bootdelay=3", "recovery_status=in_progress"};
    for (bool envBroken : {true, false}) {
        int budget = -1;
        Bytes good = Area(List(entries), kOld);
        Bytes broken(kOld, 0xFF);  // erased
        std::vector<std::string> erased;
        MemEnvFlash env = CutCopy(envBroken ? broken : good, &budget);
        MemEnvFlash bak = CutCopy(envBroken ? good : broken, &budget);
        NoteErases(env, &erased, "env");
        NoteErases(bak, &erased, "bak");
        ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0) << envBroken;
        // The copy the boot loader does not read is written first.
        EXPECT_EQ(erased, (std::vector<std::string>{envBroken ? "env" : "bak", envBroken ? "bak" : "env"}));
        for (MemEnvFlash* copy : {&env, &bak}) {
            EXPECT_TRUE(ValidOver(copy->Data(), kOld)) << envBroken;
            EXPECT_EQ(Entries(copy->Data(), kOld), flagged) << envBroken;
        }
    }
    // Neither copy valid: nothing is written and the caller hears of it,
    // apart from a valid environment that cannot take the change.
    int budget = -1;
    MemEnvFlash env = CutCopy(Bytes(kOld, 0xFF), &budget), bak = CutCopy(Bytes(kOld, 0xFF), &budget);
    EXPECT_EQ(SetBoth(env, bak, "in_progress"), UPDATE_ENV_SET_NO_ENV);
    EXPECT_TRUE(env.ops.empty() && bak.ops.empty());
    EXPECT_EQ(log.Messages().back(), "no valid boot environment, recovery_status not changed");
    // A backup partition too small for the environment's area is never the only copy written.
    MemEnvFlash big = CutCopy(Area(List(entries), kOld), &budget), small = CutCopy(Bytes(kNew, 0xFF), &budget);
    Bytes bigOrig = big.Data();
    EXPECT_EQ(SetBoth(big, small, "in_progress"), -1);
    EXPECT_TRUE(big.ops.empty() && small.ops.empty());
    EXPECT_EQ(big.Data(), bigOrig);
}

// A step of a copy's rewrite that fails ends the change with its result and
// is named in the log; the copy that would have come next is not touched.
TEST(EnvVarCopies, AFailingRewriteStepIsLoggedAndEndsTheChange) {
    testsupport::TempDir dir;
    enum Fault { kErase, kWrite, kVerify };
    const struct {
        Fault fault;
        int result;
        const char* message;
    } rows[] = {
        {kErase, -5, "failed to erase the boot backup environment (0x80000 bytes), lRet=-5"},
        {kWrite, -5, "failed to write the boot backup environment, lRet=-5"},
        {kVerify, -1, "failed to verify the boot backup environment"},
    };
    for (const auto& r : rows) {
        testsupport::ScratchLog log(dir);
        int budget = -1;
        const Bytes area = Area(List({"a=1"}), kOld);
        MemEnvFlash env = CutCopy(area, &budget), bak = CutCopy(area, &budget);
        switch (r.fault) {
            case kErase: bak.faults.erase = {EnvFaults::kEveryCall, -5}; break;
            case kWrite: bak.faults.write = {EnvFaults::kEveryCall, -5}; break;
            case kVerify: bak.faults.flipBitAfterWrite = true; break;
        }
        EXPECT_EQ(SetBoth(env, bak, "in_progress"), r.result) << r.message;
        EXPECT_EQ(env.Data(), area) << r.message;
        EXPECT_EQ(std::count(env.ops.begin(), env.ops.end(), "erase"), 0) << r.message;
        const auto messages = log.Messages();
        ASSERT_FALSE(messages.empty()) << r.message;
        EXPECT_EQ(messages.back(), r.message);
    }
}

TEST(EnvVarCopies, APowerCutAtAnyStepLeavesTheEnvironmentBeforeOrAfter) {
    struct Start {
        const char* what;
        bool envValid, bakValid;
        const char* value;
    } starts[] = {
        {"set, both valid", true, true, "in_progress"},
        {"set, environment broken", false, true, "in_progress"},
        {"set, backup broken", true, false, "in_progress"},
        {"remove, both valid", true, true, nullptr},
        {"fail, both valid", true, true, "failed"},
    };
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    for (const Start& s : starts) {
        // Setting adds the flag last; changing and removing find it in the middle.
        bool adding = s.value && std::strcmp(s.value, "in_progress") == 0;
        std::vector<std::string> before = {"bootcmd=nboot", "recovery_status=in_progress", "z=9"};
        if (adding) before.erase(before.begin() + 1);
        std::vector<std::string> after = before;
        if (adding) {
            after.push_back("recovery_status=in_progress");
        } else if (!s.value) {
            after.erase(after.begin() + 1);
        } else {
            after[1] = std::string("recovery_status=") + s.value;
        }

        // With budget n the power goes during the n-th change; a budget past
        // the last change lets the edit finish.
        int cuts = 0;
        for (int n = 1;; ++n) {
            int budget = n;
            Bytes good = Area(List(before), kNew);
            Bytes broken(kNew, 0xFF);
            MemEnvFlash env = CutCopy(s.envValid ? good : broken, &budget), bak = CutCopy(s.bakValid ? good : broken, &budget);
            int ret = SetBoth(env, bak, s.value);
            bool valid = false;
            std::vector<std::string> seen = BootLoaderView(env.Data(), bak.Data(), &valid);
            EXPECT_TRUE(valid) << s.what << " cut " << n;
            EXPECT_TRUE(seen == before || seen == after) << s.what << " cut " << n;
            if (budget != 0) {  // not cut: the edit is complete
                EXPECT_EQ(ret, 0) << s.what;
                EXPECT_EQ(seen, after) << s.what;
                for (MemEnvFlash* copy : {&env, &bak}) EXPECT_EQ(Entries(copy->Data(), kNew), after) << s.what;
                break;
            }
            EXPECT_NE(ret, 0) << s.what << " cut " << n;
            ++cuts;
            // Running the edit again after the cut completes it.
            budget = -1;
            ASSERT_EQ(SetBoth(env, bak, s.value), 0) << s.what << " cut " << n;
            seen = BootLoaderView(env.Data(), bak.Data(), &valid);
            EXPECT_EQ(seen, after) << s.what << " cut " << n;
        }
        // Two copies, an erase and writes each: a cut between the copies is among them.
        EXPECT_GE(cuts, 4) << s.what;
    }
}

TEST(EnvVarCopies, ReadsFromTheCopyTheBootLoaderReads) {
    int budget = -1;
    MemEnvFlash env = CutCopy(Area(List({"recovery_status=failed"})), &budget);
    MemEnvFlash bak = CutCopy(Area(List({"recovery_status=in_progress"})), &budget);
    Work work;
    char value[32];
    auto get = [&] {
        return UPDATE_EnvGetVarCopies(env, bak, "recovery_status", value, sizeof(value), work.env.data(),
                                      work.bak.data());
    };
    EXPECT_EQ(get(), 1);
    EXPECT_STREQ(value, "failed");
    env.chip.FlipBit(10);
    EXPECT_EQ(get(), 1);
    EXPECT_STREQ(value, "in_progress");
    bak.chip.FlipBit(10);
    EXPECT_EQ(get(), -1);
    EXPECT_STREQ(value, "");
}

// A refresh after a cut that left one copy erased: the valid copy gets its
// CRC over the new size, the erased one is not made to look valid.
TEST(EnvRefreshBesideACut, ACopyWithoutEnvironmentIsLeftAsItIs) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    for (bool envErased : {true, false}) {
        int budget = -1;
        Bytes good = Area(List({"bootcmd=nboot", "recovery_status=in_progress"}), kOld);
        Bytes erased(kOld, 0xFF);
        MemEnvFlash env = CutCopy(envErased ? erased : good, &budget), bak = CutCopy(envErased ? good : erased, &budget);
        Work work;
        ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, kNew, work.env.data(), work.bak.data()), 0) << envErased;
        MemEnvFlash& kept = envErased ? env : bak;
        MemEnvFlash& refreshed = envErased ? bak : env;
        EXPECT_EQ(kept.Data(), erased) << envErased;
        EXPECT_TRUE(kept.ops.empty()) << envErased;
        EXPECT_TRUE(ValidOver(refreshed.Data(), kNew)) << envErased;
        EXPECT_TRUE(std::equal(refreshed.Data().begin() + 4, refreshed.Data().end(), good.begin() + 4)) << envErased;
        EXPECT_EQ(log.Messages().back(), std::string(envErased ? "Env" : "BakEnv") +
                                             " holds no valid environment, left as it is");
    }
}

}  // namespace

// A copy that holds an environment of the smaller size on a partition of
// the larger one is read only as far as that environment: the rest of the
// work buffers stays untouched (and so out of the process's memory). An
// environment of the larger size is still read whole and found.
TEST(EnvVarCopies, ASmallEnvironmentIsReadOnlyAsFarAsItReaches) {
    constexpr uint8_t kUntouched = 0xA5;
    for (uint32_t size : {kNew, kOld}) {
        SCOPED_TRACE(size);
        int budget = -1;
        MemEnvFlash env = CutCopy(Area(List({"recovery_status=failed"}), size, 0x00, kOld), &budget);
        MemEnvFlash bak = CutCopy(Area(List({"recovery_status=failed"}), size, 0x00, kOld), &budget);
        Bytes envBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
        Bytes bakBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
        char value[32];
        EXPECT_EQ(UPDATE_EnvGetVarCopies(env, bak, "recovery_status", value, sizeof(value), envBuf.data(),
                                         bakBuf.data()),
                  1);
        EXPECT_STREQ(value, "failed");
        EXPECT_EQ(UPDATE_EnvSetVarCopies(env, bak, "recovery_status", "in_progress", envBuf.data(), bakBuf.data()), 0);
        for (const Bytes* buf : {&envBuf, &bakBuf}) {
            const bool bUntouched =
                std::all_of(buf->begin() + kNew, buf->end(), [](uint8_t b) { return b == kUntouched; });
            EXPECT_EQ(bUntouched, size == kNew);
        }
        bool valid = false;
        EXPECT_EQ(BootLoaderView(env.Data(), bak.Data(), &valid),
                  (std::vector<std::string>{"recovery_status=in_progress"}));
        EXPECT_TRUE(valid);
    }
}

// A copy with no valid environment (erased, or cut) is never read into its
// buffer: the value is looked for in the other, and an edit gives it the
// other's environment, as before.
TEST(EnvVarCopies, ACopyWithoutEnvironmentIsNotReadIntoItsBuffer) {
    constexpr uint8_t kUntouched = 0xA5;
    int budget = -1;
    MemEnvFlash env = CutCopy(Bytes(kOld, 0xFF), &budget);
    MemEnvFlash bak = CutCopy(Area(List({"recovery_status=failed"}), kNew, 0x00, kOld), &budget);
    Bytes envBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
    Bytes bakBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
    char value[32];
    EXPECT_EQ(UPDATE_EnvGetVarCopies(env, bak, "recovery_status", value, sizeof(value), envBuf.data(), bakBuf.data()),
              1);
    EXPECT_STREQ(value, "failed");
    EXPECT_TRUE(std::all_of(envBuf.begin(), envBuf.end(), [](uint8_t b) { return b == kUntouched; }));

    EXPECT_EQ(UPDATE_EnvSetVarCopies(env, bak, "recovery_status", nullptr, envBuf.data(), bakBuf.data()), 0);
    EXPECT_TRUE(std::all_of(envBuf.begin() + kNew, envBuf.end(), [](uint8_t b) { return b == kUntouched; }));
    EXPECT_EQ(UPDATE_EnvValidSize(env.Data().data(), kOld), kNew) << "the erased copy got the environment";
    bool valid = false;
    EXPECT_EQ(BootLoaderView(env.Data(), bak.Data(), &valid), std::vector<std::string>{});
    EXPECT_TRUE(valid);

    MemEnvFlash erased = CutCopy(Bytes(kOld, 0xFF), &budget);
    MemEnvFlash erasedToo = CutCopy(Bytes(kOld, 0xFF), &budget);
    Bytes a(UPDATE_ENV_BUF_SIZE, kUntouched);
    Bytes b(UPDATE_ENV_BUF_SIZE, kUntouched);
    EXPECT_EQ(UPDATE_EnvGetVarCopies(erased, erasedToo, "recovery_status", value, sizeof(value), a.data(), b.data()),
              -1);
    EXPECT_EQ(UPDATE_EnvSetVarCopies(erased, erasedToo, "recovery_status", "in_progress", a.data(), b.data()),
              UPDATE_ENV_SET_NO_ENV);
    for (const Bytes* buf : {&a, &b}) {
        EXPECT_TRUE(std::all_of(buf->begin(), buf->end(), [](uint8_t x) { return x == kUntouched; }));
    }
}
