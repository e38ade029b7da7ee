#pragma once
// Failure codes that callers tell apart. Besides these, 0 is success and -1
// a general failure; the tool's exit status is a code's low 8 bits (-2 ends
// it with 254, -6 with 250).

// The installed version cannot be read, or the package is not newer.
constexpr int UPDATE_VERSION_REFUSED = -2;
// The board is not in the package's compatible list.
constexpr int UPDATE_BOARD_REFUSED = -3;
// The payload CRC does not match the package's version text.
constexpr int UPDATE_CRC_MISMATCH = -4;
// The update made no progress for too long (the watch's stall).
constexpr int UPDATE_STALLED = -5;
// A package refused for its signature.
constexpr int UPDATE_SIGN_REFUSED = -6;
// A packaged tool that this device cannot run: built for another machine
// (ELF class, byte order, machine or ARM float ABI other than this tool's
// own), or no executable at all. Nothing has been stopped or written when a
// run fails with it.
constexpr int UPDATE_TOOL_FOREIGN = -7;
// A package whose public version is below the device's anti-rollback floor,
// or a floor file that cannot be used (with or without -force). Nothing has
// been stopped or written when a run fails with it.
constexpr int UPDATE_FLOOR_REFUSED = -8;
// The board carries the interrupted-update flag and its boot environment is
// valid, but the flag cannot be set: the update is refused before anything
// is written.
constexpr int UPDATE_FLAG_UNSET = -9;
// Every image was written and verified, but the interrupted-update flag
// cannot be removed: the run fails and the device is not rebooted (the boot
// loader would start its recovery path).
constexpr int UPDATE_FLAG_STUCK = -10;
// The package cannot be placed where the run works on it: its source is not
// a regular file, or its copy or the packaged tool does not fit the room
// left in memory. Nothing has been stopped or written when a run fails with
// it.
constexpr int UPDATE_PLACE_REFUSED = -11;

// The refusals that come before anything is stopped or written: a run that
// ends with one of them while the device's application still runs is not
// followed by a reboot (it would restore nothing, and a program that retries
// the update would reboot the device each time).
inline bool UPDATE_IsUntouchedRefusal(int iCode) {
    return iCode == UPDATE_SIGN_REFUSED || iCode == UPDATE_FLOOR_REFUSED || iCode == UPDATE_VERSION_REFUSED ||
           iCode == UPDATE_BOARD_REFUSED || iCode == UPDATE_TOOL_FOREIGN || iCode == UPDATE_FLAG_UNSET ||
           iCode == UPDATE_PLACE_REFUSED;
}

// What a failure code means, in a few words (status file, fwpack check).
inline const char* UPDATE_ResultCodeText(int iCode) {
    switch (iCode) {
        case 0: return "success";
        case UPDATE_VERSION_REFUSED: return "version not newer";
        case UPDATE_BOARD_REFUSED: return "board not compatible";
        case UPDATE_CRC_MISMATCH: return "payload CRC mismatch";
        case UPDATE_STALLED: return "stalled update";
        case UPDATE_SIGN_REFUSED: return "package signature refused";
        case UPDATE_TOOL_FOREIGN: return "packaged update tool built for another machine";
        case UPDATE_FLOOR_REFUSED: return "below the version floor";
        case UPDATE_FLAG_UNSET: return "interrupted-update flag cannot be set";
        case UPDATE_FLAG_STUCK: return "interrupted-update flag cannot be removed";
        case UPDATE_PLACE_REFUSED: return "package cannot be placed";
        default: return iCode > 0 ? "a command it ran (a download, an erase) failed with this status" : "general failure";
    }
}
