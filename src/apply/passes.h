#pragma once
// How a request splits into passes: the full set first (when the request is
// a full update of the board), then one pass for each other kind bit.
#include <cstdint>
#include <vector>

struct UPDATE_PASS_S {
    uint32_t ulKinds;      // the pass's kind set as the job carries it
    const char* pszName;   // "All.bin", "Uboot.bin", ...
};

// Pure: the passes of a request on a board with this support mask.
std::vector<UPDATE_PASS_S> UPDATE_SplitPasses(uint32_t ulRequest, uint32_t ulSupportMask);

// The kind set the engine is given for a pass: the full set of the board
// for "all", with the packaged tool's kind when the request asks for it.
uint32_t UPDATE_CompletePassKinds(uint32_t ulPassKinds, uint32_t ulRequest, uint32_t ulSupportMask);
