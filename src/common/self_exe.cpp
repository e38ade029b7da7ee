#include "common/self_exe.h"

#include <unistd.h>

bool ReadSelfExe(std::string& path) {
    std::size_t cap = 256;
    for (;;) {
        path.assign(cap, '\0');
        ssize_t n = readlink(UPDATE_SELF_EXE_LINK, path.data(), cap);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < cap) {
            path.resize(static_cast<std::size_t>(n));
            return true;
        }
        cap *= 2;
    }
}
