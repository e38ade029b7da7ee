// The device capability file from outside: the languages read from it with
// Mini-XML, the supported-set text and the configuration info built from it.
#include <cstring>

#include "custom/language.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    static fuzzsupport::MemFile file;
    uint32_t aulSupport[UPDATE_LANG_MASK_NUM] = {};
    uint8_t ucCur = 0;
    if (UPDATE_GetXmlLanguage(file.Set(pucData, uLen), aulSupport, &ucCur) == 0) {
        if (!UPDATE_IsLangSupported(aulSupport, ucCur)) __builtin_trap();
        std::string cfg = UPDATE_BuildLangCfgInfo(aulSupport, ucCur);
        if (cfg.compare(0, 4, "@@\r\n") != 0) __builtin_trap();
    }

    // The attribute text alone, as the parser receives it.
    std::string text(reinterpret_cast<const char*>(pucData), strnlen(reinterpret_cast<const char*>(pucData), uLen));
    uint32_t aulWords[UPDATE_LANG_MASK_NUM] = {};
    if (UPDATE_ParseLangMask(text.data(), UPDATE_LANG_MASK_NUM, aulWords) > UPDATE_LANG_MASK_NUM) __builtin_trap();
    (void)UPDATE_BuildLangCfgInfo(aulWords, UPDATE_ToU32(text.c_str()) & 0xFF);
    (void)UPDATE_GetLangCode(UPDATE_ToU32(text.c_str()));
    return 0;
}
