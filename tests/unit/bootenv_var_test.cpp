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

// One copy in memory that loses power after a given number of changes: the
// change in progress is left half done and nothing after it happens.
class CutFlash : public UPDATE_EnvFlash {
public:
    CutFlash(Bytes init, int* budget, std::vector<std::string>* journal = nullptr, const char* name = "")
        : data(std::move(init)), m_budget(budget), m_journal(journal), m_name(name) {}

    int SeekStart() override {
        pos = 0;
        return Dead() ? -1 : 0;
    }
    int Read(uint8_t* buf, uint32_t len) override {
        if (Dead()) return -1;
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(data.size()) - pos);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<int>(n);
    }
    int Erase(const FLASH_ERASE_INFO_S& r) override {
        ops.push_back("erase");
        if (m_journal) m_journal->push_back(m_name);
        if (Dead() || r.ulStart + r.ulLength > data.size()) return -1;
        std::fill(data.begin() + r.ulStart, data.begin() + r.ulStart + r.ulLength, 0xFF);
        if (Spend()) std::fill(data.begin() + r.ulStart + r.ulLength / 2, data.begin() + r.ulStart + r.ulLength, 0x00);
        return 0;
    }
    int Write(const uint8_t* buf, uint32_t len) override {
        ops.push_back("write");
        if (Dead() || pos >= data.size()) return -1;
        uint32_t n = std::min<uint32_t>({len, 0x8000u, static_cast<uint32_t>(data.size()) - pos});
        // A cut in the middle of a write leaves its first half.
        uint32_t kept = Spend() ? n / 2 : n;
        std::memcpy(data.data() + pos, buf, kept);
        pos += n;
        return static_cast<int>(n);
    }

    Bytes data;
    std::vector<std::string> ops;
    uint32_t pos = 0;

private:
    bool Dead() const { return *m_budget == 0; }
    // Counts one change; true when the power goes during it.
    bool Spend() { return *m_budget > 0 && --*m_budget == 0; }
    int* m_budget;
    std::vector<std::string>* m_journal;
    const char* m_name;
};

struct Work {
    Bytes env = Bytes(UPDATE_ENV_BUF_SIZE);
    Bytes bak = Bytes(UPDATE_ENV_BUF_SIZE);
};

int SetBoth(CutFlash& env, CutFlash& bak, const char* value) {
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
    CutFlash env(envOrig, &budget, &erased, "env"), bak(bakOrig, &budget, &erased, "bak");
    ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0);
    EXPECT_EQ(erased, (std::vector<std::string>{"bak", "env"}));
    EXPECT_EQ(Entries(env.data, kNew), (std::vector<std::string>{"a=1", "recovery_status=in_progress"}));
    EXPECT_EQ(Entries(bak.data, kOld), (std::vector<std::string>{"b=2", "recovery_status=in_progress"}));
    EXPECT_TRUE(ValidOver(env.data, kNew));
    EXPECT_TRUE(ValidOver(bak.data, kOld));
    // Bytes past each copy's area are not erased.
    EXPECT_TRUE(std::equal(env.data.begin() + kNew, env.data.end(), envOrig.begin() + kNew));
    EXPECT_TRUE(std::equal(bak.data.begin() + kOld, bak.data.end(), bakOrig.begin() + kOld));

    // Nothing to change: nothing erased.
    env.ops.clear();
    bak.ops.clear();
    ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0);
    EXPECT_TRUE(env.ops.empty() && bak.ops.empty());
    ASSERT_EQ(SetBoth(env, bak, nullptr), 0);
    EXPECT_EQ(Entries(env.data, kNew), std::vector<std::string>{"a=1"});
    EXPECT_EQ(Entries(bak.data, kOld), std::vector<std::string>{"b=2"});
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
        CutFlash env(envBroken ? broken : good, &budget, &erased, "env");
        CutFlash bak(envBroken ? good : broken, &budget, &erased, "bak");
        ASSERT_EQ(SetBoth(env, bak, "in_progress"), 0) << envBroken;
        // The copy the boot loader does not read is written first.
        EXPECT_EQ(erased, (std::vector<std::string>{envBroken ? "env" : "bak", envBroken ? "bak" : "env"}));
        for (CutFlash* copy : {&env, &bak}) {
            EXPECT_TRUE(ValidOver(copy->data, kOld)) << envBroken;
            EXPECT_EQ(Entries(copy->data, kOld), flagged) << envBroken;
        }
    }
    // Neither copy valid: nothing is written and the caller hears of it,
    // apart from a valid environment that cannot take the change.
    int budget = -1;
    CutFlash env(Bytes(kOld, 0xFF), &budget), bak(Bytes(kOld, 0xFF), &budget);
    EXPECT_EQ(SetBoth(env, bak, "in_progress"), UPDATE_ENV_SET_NO_ENV);
    EXPECT_TRUE(env.ops.empty() && bak.ops.empty());
    EXPECT_EQ(log.Messages().back(), "no valid boot environment, recovery_status not changed");
    // A backup partition too small for the environment's area is never the only copy written.
    CutFlash big(Area(List(entries), kOld), &budget), small(Bytes(kNew, 0xFF), &budget);
    Bytes bigOrig = big.data;
    EXPECT_EQ(SetBoth(big, small, "in_progress"), -1);
    EXPECT_TRUE(big.ops.empty() && small.ops.empty());
    EXPECT_EQ(big.data, bigOrig);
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
            CutFlash env(s.envValid ? good : broken, &budget), bak(s.bakValid ? good : broken, &budget);
            int ret = SetBoth(env, bak, s.value);
            bool valid = false;
            std::vector<std::string> seen = BootLoaderView(env.data, bak.data, &valid);
            EXPECT_TRUE(valid) << s.what << " cut " << n;
            EXPECT_TRUE(seen == before || seen == after) << s.what << " cut " << n;
            if (budget != 0) {  // not cut: the edit is complete
                EXPECT_EQ(ret, 0) << s.what;
                EXPECT_EQ(seen, after) << s.what;
                for (CutFlash* copy : {&env, &bak}) EXPECT_EQ(Entries(copy->data, kNew), after) << s.what;
                break;
            }
            EXPECT_NE(ret, 0) << s.what << " cut " << n;
            ++cuts;
            // Running the edit again after the cut completes it.
            budget = -1;
            ASSERT_EQ(SetBoth(env, bak, s.value), 0) << s.what << " cut " << n;
            seen = BootLoaderView(env.data, bak.data, &valid);
            EXPECT_EQ(seen, after) << s.what << " cut " << n;
        }
        // Two copies, an erase and writes each: a cut between the copies is among them.
        EXPECT_GE(cuts, 4) << s.what;
    }
}

TEST(EnvVarCopies, ReadsFromTheCopyTheBootLoaderReads) {
    int budget = -1;
    CutFlash env(Area(List({"recovery_status=failed"})), &budget);
    CutFlash bak(Area(List({"recovery_status=in_progress"})), &budget);
    Work work;
    char value[32];
    auto get = [&] {
        return UPDATE_EnvGetVarCopies(env, bak, "recovery_status", value, sizeof(value), work.env.data(),
                                      work.bak.data());
    };
    EXPECT_EQ(get(), 1);
    EXPECT_STREQ(value, "failed");
    env.data[10] ^= 1;
    EXPECT_EQ(get(), 1);
    EXPECT_STREQ(value, "in_progress");
    bak.data[10] ^= 1;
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
        CutFlash env(envErased ? erased : good, &budget), bak(envErased ? good : erased, &budget);
        Work work;
        ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, kNew, work.env.data(), work.bak.data()), 0) << envErased;
        CutFlash& kept = envErased ? env : bak;
        CutFlash& refreshed = envErased ? bak : env;
        EXPECT_EQ(kept.data, erased) << envErased;
        EXPECT_TRUE(kept.ops.empty()) << envErased;
        EXPECT_TRUE(ValidOver(refreshed.data, kNew)) << envErased;
        EXPECT_TRUE(std::equal(refreshed.data.begin() + 4, refreshed.data.end(), good.begin() + 4)) << envErased;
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
        CutFlash env(Area(List({"recovery_status=failed"}), size, 0x00, kOld), &budget);
        CutFlash bak(Area(List({"recovery_status=failed"}), size, 0x00, kOld), &budget);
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
        EXPECT_EQ(BootLoaderView(env.data, bak.data, &valid),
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
    CutFlash env(Bytes(kOld, 0xFF), &budget);
    CutFlash bak(Area(List({"recovery_status=failed"}), kNew, 0x00, kOld), &budget);
    Bytes envBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
    Bytes bakBuf(UPDATE_ENV_BUF_SIZE, kUntouched);
    char value[32];
    EXPECT_EQ(UPDATE_EnvGetVarCopies(env, bak, "recovery_status", value, sizeof(value), envBuf.data(), bakBuf.data()),
              1);
    EXPECT_STREQ(value, "failed");
    EXPECT_TRUE(std::all_of(envBuf.begin(), envBuf.end(), [](uint8_t b) { return b == kUntouched; }));

    EXPECT_EQ(UPDATE_EnvSetVarCopies(env, bak, "recovery_status", nullptr, envBuf.data(), bakBuf.data()), 0);
    EXPECT_TRUE(std::all_of(envBuf.begin() + kNew, envBuf.end(), [](uint8_t b) { return b == kUntouched; }));
    EXPECT_EQ(UPDATE_EnvValidSize(env.data.data(), kOld), kNew) << "the erased copy got the environment";
    bool valid = false;
    EXPECT_EQ(BootLoaderView(env.data, bak.data, &valid), std::vector<std::string>{});
    EXPECT_TRUE(valid);

    CutFlash erased(Bytes(kOld, 0xFF), &budget);
    CutFlash erasedToo(Bytes(kOld, 0xFF), &budget);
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
