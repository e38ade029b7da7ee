/*
 * Gathers what an update needs to know about a device, on the device itself or from JSON text, and
 * gives it out as JSON or as a list of flash facts. UPDATE_ReadDeviceProfile fills the structure
 * by probing; UPDATE_ProfileToJson writes it and UPDATE_ProfileFromJson reads it back strictly,
 * refusing unknown members and wrong types. The readers share one error string through Fields:
 * empty means no failure so far, and the first message stays. UPDATE_ProfileFacts takes the
 * partitions from the profile or, when they are not known, from the board's flash map.
 */
#include "apply/device_profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/pk.h>

#include <cerrno>
#include <cstring>

#include "apply/write_plan.h"
#include "bootenv/recovery.h"
#include "build_config.h"
#include "common/json_text.h"
#include "common/unique_fd.h"
#include "board/layout.h"
#include "mtd/mtd_device.h"
#include "flash/probes.h"
#include "package/pack_sign.h"
#include "package/version_source.h"

namespace {

constexpr std::size_t kFloorFileMax = 4096;  // a floor file is one version text
constexpr std::size_t kPemMax = 4096;

// The whole file, at most ulMax bytes; false with errno when it cannot be read.
bool ReadSmallFile(const char* pszPath, std::size_t ulMax, std::string* pText) {
    // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer.
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    pText->clear();
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        pText->append(buf, static_cast<std::size_t>(n));
        // Longer files are cut and still count as read. With a limit of 4096, four full reads just
        // reach it, and a fifth that brings data triggers the cut.
        if (pText->size() > ulMax) {
            pText->resize(ulMax);
            return true;
        }
    }
}

// There are three outcomes: text read, no file (ENOENT, which leaves bFloorPresent as it was), and
// a file that exists but cannot be read. The last is kept apart so that a read error does not pass
// for a device without a minimum version.
void ReadFloor(UPDATE_DEVICE_PROFILE_S* pst) {
    std::string text;
    if (ReadSmallFile(UPDATE_BUILD_MIN_VERSION_FILE, kFloorFileMax, &text)) {
        pst->bFloorPresent = true;
        pst->floorText = text;
    } else if (errno != ENOENT) {
        pst->bFloorPresent = true;
        pst->bFloorReadable = false;
    }
}

bool PemOf(PackKey& key, std::string* pPem) {
    unsigned char buf[kPemMax] = {};
    // mbed TLS ends the PEM text with a null byte, so the buffer can be taken as a C string.
    if (mbedtls_pk_write_pubkey_pem(key.Pk(), buf, sizeof(buf)) != 0) return false;
    *pPem = reinterpret_cast<const char*>(buf);
    return true;
}

void ReadTrust(UPDATE_DEVICE_PROFILE_S* pst) {
    UPDATE_TRUST_S stTrust;
    PACK_TRUST_STATE_E eState = UPDATE_ReadTrustDir(UPDATE_BUILD_TRUST_DIR, UPDATE_BUILD_REQUIRE_SIGNATURE, &stTrust);
    pst->trustState = UPDATE_TrustStateName(eState);
    pst->trustReason = stTrust.reason;
    for (auto& pKey : stTrust.keys) {
        std::string pem;
        // One key that cannot be written turns the whole trust into refuse. The keys gathered so
        // far are dropped because ReadTrustMember accepts keys only together with the state
        // "keys".
        if (!PemOf(*pKey, &pem)) {
            pst->trustState = UPDATE_TrustStateName(PACK_TRUST_REFUSE);
            pst->trustReason = "a trusted key cannot be written as PEM";
            pst->keyPems.clear();
            return;
        }
        pst->keyPems.push_back(pem);
    }
}

// Every device a pass of this board can write: each row's partition, the
// UBI volume, and on NOR the whole chip.
std::vector<const char*> BoardDevices(const FLASH_LAYOUT_S& stLayout) {
    std::vector<const char*> devs;
    // On NOR the chip device stands for the partitions, so the rows are not looked at.
    if (stLayout.ulFlashType == FLASH_TYPE_NOR) {
        devs.push_back(FLASH_NOR_CHIP_DEV);
        return devs;
    }
    for (const UPDATE_PLAN_ROW_DEF_S& stDef : g_astPlanRows) {
        if (stDef.eWork != UPDATE_WORK_IMAGE) continue;
        // The row holds a member pointer that picks its partition out of this board's layout. A
        // null device means the board has no such partition.
        const char* pszDev = (stLayout.*stDef.pstKindPart->pstPart).pszDev;
        if (!pszDev) continue;
        bool bSeen = false;
        // Several rows can name the same device. Names are compared as text, not by address, and
        // the order of first appearance is kept.
        for (const char* psz : devs) bSeen = bSeen || std::strcmp(psz, pszDev) == 0;
        if (!bSeen) devs.push_back(pszDev);
    }
    return devs;
}

std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Num(uint64_t ull) { return std::to_string(ull); }
// Keeps "not known" apart from "known but empty": the first becomes null, the second an empty
// string in quotes.
std::string TextOrNull(bool bHas, const std::string& text) { return bHas ? json::Quote(text) : "null"; }

// ----- reading -----

class Fields {
public:
    // The object and the error string are held by reference and pointer, so both must outlive this
    // reader. Readers of nested objects get the same error string, and thus a failure inside one
    // shows in the others.
    Fields(const json::Value& obj, std::string where, std::string* pError)
        : m_obj(obj), m_where(std::move(where)), m_pError(pError) {}

    // Refusing unknown names catches a misspelled optional member, which would otherwise silently
    // keep its default. It also makes sure that the value is an object, so it is called before
    // members are fetched.
    bool Known(std::initializer_list<const char*> names) {
        if (m_obj.type != json::Type::kObject) return Fail("is not an object");
        for (const auto& member : m_obj.members) {
            bool bKnown = false;
            for (const char* psz : names) bKnown = bKnown || member.first == psz;
            if (!bKnown) return Fail(("has an unknown member \"" + member.first + "\"").c_str());
        }
        return true;
    }
    // A null result has several meanings: an optional member is absent, a nullable one is null, or
    // an error was recorded. Callers tell them apart with Ok(). Required and nullable together
    // mean that the member must be there but may be null.
    const json::Value* Get(const char* pszName, json::Type eType, bool bRequired, bool bNullable = false) {
        const json::Value* p = m_obj.Find(pszName);
        if (!p) {
            if (bRequired) Fail((std::string("lacks \"") + pszName + "\"").c_str());
            return nullptr;
        }
        if (bNullable && p->type == json::Type::kNull) return nullptr;
        if (p->type != eType) {
            Fail((std::string("\"") + pszName + "\" has the wrong type").c_str());
            return nullptr;
        }
        return p;
    }
    // An absent optional member leaves *pOut alone, so the caller's default stands. The result
    // also reports an earlier failure of this profile, not just one of this member.
    bool String(const char* pszName, std::string* pOut, bool bRequired) {
        const json::Value* p = Get(pszName, json::Type::kString, bRequired);
        if (p) *pOut = p->s;
        return Ok();
    }
    bool U64(const char* pszName, uint64_t ullMax, uint64_t* pOut, bool bRequired) {
        const json::Value* p = Get(pszName, json::Type::kInteger, bRequired);
        // The sign is tested before the cast, since -1 would otherwise become a huge unsigned
        // number.
        if (p && (p->i < 0 || static_cast<uint64_t>(p->i) > ullMax)) {
            return Fail((std::string("\"") + pszName + "\" is out of range").c_str());
        }
        if (p) *pOut = static_cast<uint64_t>(p->i);
        return Ok();
    }
    bool U32(const char* pszName, uint32_t* pOut, bool bRequired) {
        // Starting from the caller's value keeps its default when the member is absent, because
        // the result is written back in either case.
        uint64_t ull = *pOut;
        bool b = U64(pszName, UINT32_MAX, &ull, bRequired);
        *pOut = static_cast<uint32_t>(ull);
        return b;
    }
    bool Bool(const char* pszName, bool* pOut, bool bRequired) {
        const json::Value* p = Get(pszName, json::Type::kBool, bRequired);
        if (p) *pOut = p->b;
        return Ok();
    }
    bool Ok() const { return m_pError->empty(); }
    bool Fail(const char* pszWhy) {
        // The first message wins, as later ones may only follow from it. The name goes in front: a
        // string given for size reads: a partition "size" has the wrong type.
        if (m_pError->empty()) *m_pError = m_where + " " + pszWhy;
        return false;
    }

private:
    const json::Value& m_obj;
    std::string m_where;
    std::string* m_pError;
};

bool ReadVersions(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    Fields f(root, "the profile", pError);
    // Both versions must be present in the text, though null is accepted, so a profile cannot
    // leave them out by oversight.
    const json::Value* pPub = f.Get("public_version", json::Type::kString, true, true);
    const json::Value* pInner = f.Get("inner_version", json::Type::kString, true, true);
    if (!f.Ok()) return false;
    // The version file is read when it gives either; a null pair: it could not be read.
    pst->bVersionRead = pPub || pInner;
    pst->pubVersion = pPub ? pPub->s : "";
    pst->innerVersion = pInner ? pInner->s : "";
    return true;
}

bool ReadFloorMember(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    // The minimum version has three forms: absent or null, a plain string as a short form for
    // hand-written profiles, or the object that UPDATE_ProfileToJson writes.
    const json::Value* p = root.Find("minimum_version");
    if (!p || p->type == json::Type::kNull) return true;  // no floor file
    if (p->type == json::Type::kString) {
        pst->bFloorPresent = true;
        pst->floorText = p->s;
        return true;
    }
    Fields g(*p, "minimum_version", pError);
    if (!g.Known({"readable", "text"})) return false;
    pst->bFloorPresent = true;
    if (!g.Bool("readable", &pst->bFloorReadable, true)) return false;
    // The text is required only if the floor is readable: {"readable": false} is complete, while
    // {"readable": true} fails for lack of "text".
    return g.String("text", &pst->floorText, pst->bFloorReadable);
}

bool ReadTrustMember(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    const json::Value* p = root.Find("trust");
    if (!p) return true;  // no trusted key
    Fields f(*p, "trust", pError);
    if (!f.Known({"state", "reason", "keys"})) return false;
    const json::Value* pKeys = f.Get("keys", json::Type::kArray, false);
    if (!f.String("state", &pst->trustState, false) || !f.String("reason", &pst->trustReason, false)) return false;
    if (pKeys) {
        // The texts are taken as they are; whether they hold usable PEM is not checked here.
        for (const json::Value& key : pKeys->items) {
            if (key.type != json::Type::kString) return f.Fail("\"keys\" holds something else than PEM texts");
            pst->keyPems.push_back(key.s);
        }
    }
    // Without a state it follows from the keys, so a profile may list just its keys.
    if (!p->Find("state")) pst->trustState = pst->keyPems.empty() ? "none" : "keys";
    if (pst->trustState != "none" && pst->trustState != "keys" && pst->trustState != "refuse") {
        return f.Fail("\"state\" is none of none, keys, refuse");
    }
    // Both sides must agree. State "none" with one key compares false with true and fails; "keys"
    // with an empty list compares true with false and fails too.
    if ((pst->trustState == "keys") != !pst->keyPems.empty()) {
        return f.Fail("\"state\" keys needs at least one key, and only it takes keys");
    }
    return true;
}

bool ReadRoot(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    const json::Value* p = root.Find("root_fs");
    Fields top(root, "the profile", pError);
    if (!p) return top.Fail("lacks \"root_fs\"");
    Fields f(*p, "root_fs", pError);
    if (!f.Known({"yaffs2", "jffs2", "squashfs"})) return false;
    bool bYaffs2 = false;
    bool bJffs2 = false;
    bool bSquashfs = false;
    if (!f.Bool("yaffs2", &bYaffs2, true) || !f.Bool("jffs2", &bJffs2, true) || !f.Bool("squashfs", &bSquashfs, true)) {
        return false;
    }
    // The structure uses 0 for yes, the reverse of the JSON values, so true becomes 0.
    // UPDATE_ProfileToJson turns it back with == 0.
    pst->stRoot = {bYaffs2 ? 0 : 1, bJffs2 ? 0 : 1, bSquashfs ? 0 : 1};
    return true;
}

bool ReadToolArch(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    const json::Value* p = root.Find("tool_arch");
    if (!p || p->type == json::Type::kNull) return true;
    Fields f(*p, "tool_arch", pError);
    if (!f.Known({"class", "data", "machine", "hard_float"})) return false;
    uint64_t ullClass = 0;
    uint64_t ullData = 0;
    uint64_t ullMachine = 0;
    bool bHard = false;
    // The limits make the narrowing casts below lossless: 2 fits uint8_t and UINT16_MAX fits
    // uint16_t.
    if (!f.U64("class", 2, &ullClass, true) || !f.U64("data", 2, &ullData, true) ||
        !f.U64("machine", UINT16_MAX, &ullMachine, true) || !f.Bool("hard_float", &bHard, true)) {
        return false;
    }
    // Set after every member has passed, so a failure leaves the architecture marked as not known.
    pst->bToolArchKnown = true;
    pst->stToolArch = {static_cast<uint8_t>(ullClass), static_cast<uint8_t>(ullData),
                       static_cast<uint16_t>(ullMachine), static_cast<uint8_t>(bHard ? 1 : 0)};
    return true;
}

bool ReadParts(const json::Value& root, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    const json::Value* p = root.Find("partitions");
    // Absent or null leaves bPartsKnown false, and UPDATE_ProfileFacts then uses the board's flash
    // map. An empty array is different: the partitions are known and there are none.
    if (!p || p->type == json::Type::kNull) return true;
    Fields top(root, "the profile", pError);
    if (p->type != json::Type::kArray) return top.Fail("\"partitions\" is not an array");
    pst->bPartsKnown = true;
    for (const json::Value& item : p->items) {
        UPDATE_PROFILE_PART_S stPart;
        Fields f(item, "a partition", pError);
        if (!f.Known({"device", "known", "type", "size", "erase_size", "bad_blocks", "ubi_attached", "ubi_num"})) {
            return false;
        }
        FLASH_DEV_FACTS_S& st = stPart.stFacts;
        bool bKnown = true;
        bool bUbi = false;
        uint64_t ullSize = 0;
        if (!f.String("device", &stPart.device, true) || !f.Bool("known", &bKnown, false)) return false;
        // The default must be set before U32 reads "type", which keeps it when the member is
        // absent.
        st.ulType = FLASH_MTD_TYPE_NAND;
        // The size is required only for a device marked as known, which it is by default, so an
        // unknown one may consist of its name and "known": false.
        if (!f.U32("type", &st.ulType, false) || !f.U64("size", UINT64_MAX, &ullSize, bKnown) ||
            !f.U32("erase_size", &st.ulEraseSize, false) || !f.U32("bad_blocks", &st.ulBadBlocks, false) ||
            !f.Bool("ubi_attached", &bUbi, false) || !f.U32("ubi_num", &st.ulUbiNum, false)) {
            return false;
        }
        // A count of bad blocks gives no number of bytes without the block size: 3 blocks of
        // 131072 bytes are 393216 bytes.
        if (st.ulBadBlocks != 0 && st.ulEraseSize == 0) return f.Fail("has bad blocks but no \"erase_size\"");
        st.bKnown = bKnown ? 1 : 0;
        st.ullSize = ullSize;
        st.bUbiAttached = bUbi ? 1 : 0;
        pst->parts.push_back(stPart);
    }
    return true;
}

}  // namespace

// Starts from a fresh structure, so nothing of an earlier profile remains. A probe that fails does
// not end the function; it leaves its part marked as not known or at its preset.
void UPDATE_ReadDeviceProfile(UPDATE_DEVICE_PROFILE_S* pst) {
    *pst = UPDATE_DEVICE_PROFILE_S();
    pst->ulBoardId = UPDATE_BUILD_BOARD_ID;
    // The buffers are zeroed and thus hold valid, empty strings even if the version call writes
    // nothing.
    char szPub[UPDATE_VERSION_LEN + 1] = {};
    char szInner[UPDATE_VERSION_LEN + 1] = {};
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    pst->bVersionRead = UPDATE_GetLocalVersion(szPub, szInner, szDate, szTime) == 0;
    pst->pubVersion = szPub;
    pst->innerVersion = szInner;
    // The result of the call below is dropped on purpose: the preset text stands where nothing is
    // written over it.
    char szBoard[UPDATE_VERSION_LEN + 1] = "Unknown";
    (void)UPDATE_GetBoardType(szBoard);
    pst->boardType = szBoard;
    char szUboot[UPDATE_VERSION_LEN + 1] = "Unknown";
    (void)UPDATE_GetUbootRev(szUboot);
    pst->ubootRev = szUboot;
    ReadFloor(pst);
    ReadTrust(pst);
    pst->stRoot = {UPDATE_IsRootYaffs2(), UPDATE_IsRootJffs2(), UPDATE_IsRootSquashfs()};
    pst->bToolArchKnown = UPDATE_SelfToolArch(&pst->stToolArch);
    char szFlag[UPDATE_RECOVERY_VALUE_LEN] = {};
    // Any other answer counts as not set and appears as null in the JSON text.
    pst->bRecoverySet = UPDATE_ReadRecoveryFlag(szFlag, sizeof(szFlag)) == UPDATE_ENV_VAR_SET;
    pst->recovery = szFlag;
    pst->bPartsKnown = true;
    std::vector<const char*> devs = BoardDevices(*g_pstFlashLayout);
    for (const char* pszDev : devs) {
        UPDATE_PROFILE_PART_S stPart;
        stPart.device = pszDev;
        FLASH_ReadDevFacts(pszDev, &stPart.stFacts);
        pst->parts.push_back(stPart);
    }
    // The UBI volume has its own probe and is therefore not in the list of BoardDevices. NOR
    // boards have just the chip record.
    if (g_pstFlashLayout->ulFlashType != FLASH_TYPE_NOR) {
        UPDATE_PROFILE_PART_S stPart;
        stPart.device = FLASH_UBI_VOLUME_DEV;
        FLASH_ReadVolumeFacts(FLASH_UBI_VOLUME_DEV, &stPart.stFacts);
        pst->parts.push_back(stPart);
    }
}

// Member is given finished JSON text, so strings have to pass through json::Quote and numbers
// through Num first. What is written here must stay acceptable to UPDATE_ProfileFromJson,
// including the member names it knows.
std::string UPDATE_ProfileToJson(const UPDATE_DEVICE_PROFILE_S& st) {
    json::ObjectText out;
    out.Member("profile_version", Num(UPDATE_PROFILE_VERSION));
    out.Member("board_id", Num(st.ulBoardId));
    out.Member("board_type", json::Quote(st.boardType));
    out.Member("public_version", TextOrNull(st.bVersionRead, st.pubVersion));
    out.Member("inner_version", TextOrNull(st.bVersionRead, st.innerVersion));
    out.Member("uboot_rev", json::Quote(st.ubootRev));
    if (!st.bFloorPresent) {
        out.Member("minimum_version", "null");
    } else {
        // An unreadable floor is written without "text", which ReadFloorMember accepts in that
        // case.
        out.Member("minimum_version", "{\"readable\": " + Bool(st.bFloorReadable) +
                                     (st.bFloorReadable ? ", \"text\": " + json::Quote(st.floorText) : "") + "}");
    }
    std::string keys = "[";
    // The separator goes in front of each key but the first, so two keys give one comma and none
    // trails.
    for (std::size_t k = 0; k < st.keyPems.size(); ++k) keys += (k ? ", " : "") + json::Quote(st.keyPems[k]);
    keys += "]";
    out.Member("trust", "{\"state\": " + json::Quote(st.trustState) + ", \"reason\": " + json::Quote(st.trustReason) +
                       ", \"keys\": " + keys + "}");
    out.Member("root_fs", "{\"yaffs2\": " + Bool(st.stRoot.iYaffs2 == 0) + ", \"jffs2\": " + Bool(st.stRoot.iJffs2 == 0) +
                         ", \"squashfs\": " + Bool(st.stRoot.iSquashfs == 0) + "}");
    if (st.bToolArchKnown) {
        out.Member("tool_arch", "{\"class\": " + Num(st.stToolArch.ucClass) + ", \"data\": " + Num(st.stToolArch.ucData) +
                               ", \"machine\": " + Num(st.stToolArch.usMachine) +
                               ", \"hard_float\": " + Bool(st.stToolArch.bHardFloat != 0) + "}");
    } else {
        out.Member("tool_arch", "null");
    }
    out.Member("recovery_status", TextOrNull(st.bRecoverySet, st.recovery));
    std::string parts = "[";
    for (std::size_t k = 0; k < st.parts.size(); ++k) {
        const FLASH_DEV_FACTS_S& f = st.parts[k].stFacts;
        parts += std::string(k ? "," : "") + "\n    {\"device\": " + json::Quote(st.parts[k].device) +
                 ", \"known\": " + Bool(f.bKnown != 0);
        // For an unknown device the figures are left out, so that zeros are not taken for measured
        // values.
        if (f.bKnown) {
            parts += ", \"type\": " + Num(f.ulType) + ", \"size\": " + Num(f.ullSize) +
                     ", \"erase_size\": " + Num(f.ulEraseSize) + ", \"bad_blocks\": " + Num(f.ulBadBlocks) +
                     ", \"ubi_attached\": " + Bool(f.bUbiAttached != 0) + ", \"ubi_num\": " + Num(f.ulUbiNum);
        }
        parts += "}";
    }
    parts += st.parts.empty() ? "]" : "\n  ]";
    // Partitions that are not known become null, not an empty list, since the reader treats the
    // two differently.
    out.Member("partitions", st.bPartsKnown ? parts : "null");
    return out.Text();
}

bool UPDATE_ProfileFromJson(const std::string& text, UPDATE_DEVICE_PROFILE_S* pst, std::string* pError) {
    *pst = UPDATE_DEVICE_PROFILE_S();
    // Must be empty before the first Fields call, because leftover text would count as a failure.
    pError->clear();
    json::Value root;
    std::string parseError;
    if (!json::Parse(text.data(), text.size(), &root, &parseError)) {
        *pError = "the profile is no valid JSON: " + parseError;
        return false;
    }
    Fields f(root, "the profile", pError);
    // The name check comes first and also refuses a text whose top level is not an object.
    if (!f.Known({"profile_version", "board_id", "board_type", "public_version", "inner_version", "uboot_rev",
                  "minimum_version", "trust", "root_fs", "tool_arch", "recovery_status", "partitions"})) {
        return false;
    }
    uint32_t ulVersion = 0;
    if (!f.U32("profile_version", &ulVersion, true)) return false;
    if (ulVersion != UPDATE_PROFILE_VERSION) return f.Fail("has a profile_version this fwpack does not know");
    // A wrong type here is not tested at once; the error is recorded, and the U32 call below
    // returns false because of it.
    const json::Value* pRecovery = f.Get("recovery_status", json::Type::kString, false, true);
    if (!f.U32("board_id", &pst->ulBoardId, true) || !f.String("board_type", &pst->boardType, true) ||
        !f.String("uboot_rev", &pst->ubootRev, false)) {
        return false;
    }
    pst->bRecoverySet = pRecovery != nullptr;
    if (pRecovery) pst->recovery = pRecovery->s;
    // The chain stops at the first reader that fails. The profile is then partly filled and should
    // be used only after a true result.
    return ReadVersions(root, pst, pError) && ReadFloorMember(root, pst, pError) && ReadTrustMember(root, pst, pError) &&
           ReadRoot(root, pst, pError) && ReadToolArch(root, pst, pError) && ReadParts(root, pst, pError);
}

std::vector<FLASH_DEV_FACTS_S> UPDATE_ProfileFacts(UPDATE_DEVICE_PROFILE_S* pst) {
    std::vector<FLASH_DEV_FACTS_S> facts;
    if (pst->bPartsKnown) {
        for (UPDATE_PROFILE_PART_S& stPart : pst->parts) {
            // The facts point into the device strings of the profile, so they hold only while pst
            // lives and its parts stay unchanged. Setting this pointer is why the profile is not
            // const.
            stPart.stFacts.pszDev = stPart.device.c_str();
            facts.push_back(stPart.stFacts);
        }
        return facts;
    }
    // The board's flash map: each row's record, on NOR the chip's.
    FLASH_LAYOUT_S* pstLayout = nullptr;
    // An unknown board or one without a flash map gives an empty list, with no error reported.
    if (UPDATE_SelectLayoutById(pst->ulBoardId, &pstLayout) != 0 || !pstLayout->pstChipMap) return facts;
    const FLASH_CHIP_PART_S* pstMap = pstLayout->pstChipMap;
    // The map holds the nominal layout, so bad blocks and UBI fields stay zero; size and block
    // size come from the record.
    auto add = [&facts](const char* pszDev, const FLASH_CHIP_PART_S& stRec, uint32_t ulType) {
        FLASH_DEV_FACTS_S st{};
        st.pszDev = pszDev;
        st.bKnown = 1;
        st.ulType = ulType;
        st.ullSize = stRec.ulSize;
        st.ulEraseSize = stRec.ulBlockSize;
        facts.push_back(st);
    };
    if (pstLayout->ulFlashType == FLASH_TYPE_NOR) {
        // NOR gives one record for the whole chip, matching the single device that BoardDevices
        // lists.
        add(FLASH_NOR_CHIP_DEV, pstMap[FLASH_POS_CHIP], MTD_NORFLASH);
        return facts;
    }
    for (const UPDATE_PLAN_ROW_DEF_S& stDef : g_astPlanRows) {
        if (!stDef.bPartition()) continue;
        const char* pszDev = (pstLayout->*stDef.pstKindPart->pstPart).pszDev;
        const FLASH_CHIP_PART_S& stRec = pstMap[stDef.pstKindPart->eMapPos];
        // Rows without a device or with size 0 in the map are left out. Unlike BoardDevices, this
        // does not merge rows that name the same device.
        if (pszDev && stRec.ulSize != 0) add(pszDev, stRec, FLASH_MTD_TYPE_NAND);
    }
    return facts;
}
