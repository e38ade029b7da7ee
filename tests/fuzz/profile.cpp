// The device profile that fwpack check reads: the strict JSON reader, the
// profile's member checks and the partition facts taken from it. Whatever
// it accepts prints and reads back to the same profile.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apply/device_profile.h"
#include "common/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    const std::string text(reinterpret_cast<const char*>(pucData), uLen);
    json::Value value;
    std::string error;
    (void)json::Parse(text.data(), text.size(), &value, &error);

    UPDATE_DEVICE_PROFILE_S stProfile;
    if (!UPDATE_ProfileFromJson(text, &stProfile, &error)) return 0;
    (void)UPDATE_ProfileFacts(&stProfile);
    UPDATE_DEVICE_PROFILE_S stAgain;
    const std::string printed = UPDATE_ProfileToJson(stProfile);
    if (!UPDATE_ProfileFromJson(printed, &stAgain, &error)) std::abort();
    if (UPDATE_ProfileToJson(stAgain) != printed) std::abort();
    return 0;
}
