#pragma once
// The update request: what the command line asked for, read by every
// subsystem that runs a part of it. The parser lives with the entry.
#include <cstdint>

#include "common/text_sizes.h"

constexpr uint16_t UPDATE_TRANS_TFTP = 0;
constexpr uint16_t UPDATE_TRANS_FTP = 1;
constexpr uint16_t UPDATE_TRANS_LOCAL = 3;
constexpr uint16_t UPDATE_TRANS_CLOUD = 5;

constexpr uint16_t UPDATE_CMD_INNERVERSION = 0;
constexpr uint16_t UPDATE_CMD_VERSION = 20;
constexpr uint16_t UPDATE_CMD_HELP = 30;

struct UPDATE_PARA_S {
    uint16_t UpdateType;
    uint16_t CmdType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    uint16_t FixFlag;
    uint16_t FixValue;
    char Remote[UPDATE_NAME_LEN];
    char User[UPDATE_NAME_LEN];
    char Password[UPDATE_NAME_LEN];
    char Path[UPDATE_PATH_LEN];
    char CloudUrl[UPDATE_URL_LEN];
};

// TransType 2 and 4 come from no command word; they count as local and TFTP.
inline bool UPDATE_IsNetTrans(uint16_t usTrans) {
    return usTrans == UPDATE_TRANS_TFTP || usTrans == UPDATE_TRANS_FTP || usTrans == 4;
}
inline bool UPDATE_IsLocalTrans(uint16_t usTrans) {
    return usTrans == UPDATE_TRANS_LOCAL || usTrans == 2;
}
