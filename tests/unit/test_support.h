#pragma once
// Small helpers shared by the unit tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/log.h"
#include "flash/layout.h"

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/update-unit-XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "";
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            int rc = std::system(cmd.c_str());
            (void)rc;
        }
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Points the tool's log at a scratch file for the lifetime of the object.
class ScratchLog {
public:
    explicit ScratchLog(const TempDir& dir) : m_path(dir / "update.log") {
        g_pLogFile = std::fopen(m_path.c_str(), "a+");
    }
    ~ScratchLog() {
        if (g_pLogFile) std::fclose(g_pLogFile);
        g_pLogFile = nullptr;
    }
    std::string Text() const {
        if (g_pLogFile) std::fflush(g_pLogFile);
        return ReadFile(m_path);
    }
    // The log lines with their timestamp prefix removed.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        std::istringstream in(Text());
        std::string line;
        while (std::getline(in, line)) {
            auto pos = line.find(']');
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 1));
        }
        return out;
    }

private:
    std::string m_path;
};

struct RunResult {
    int status;  // exit status, or -1 when not exited normally
    std::string output;
};

// Runs a shell command line and collects its standard output.
inline RunResult RunCapture(const std::string& cmd) {
    RunResult r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// Makes the layout of a board the active one, as start-up does.
inline void UseBoard(uint32_t ulBoardId) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(ulBoardId, &pstLayout), 0);
    g_pstFlashLayout = pstLayout;
}

// The error text of a flash ioctl made on a file that is no flash device, as
// the system running the test words it: the kernel answers ENOTTY, user-mode
// QEMU ENOSYS for the MTD and NVRAM requests it does not emulate.
inline std::string IoctlRefusalText(const std::string& path, unsigned long ulRequest) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return std::string("open failed: ") + std::strerror(errno);
    std::vector<unsigned char> arg(4096);
    int rc = ioctl(fd, ulRequest, arg.data());
    int iErr = errno;
    close(fd);
    return rc == 0 ? "ioctl succeeded" : std::strerror(iErr);
}

inline std::string ToolPath() { return std::string(UPDATE_TEST_BINARY_DIR) + "/update"; }

}  // namespace testsupport
