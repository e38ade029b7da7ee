#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "board/layout.h"

namespace testsupport {

TempDir::TempDir() {
    char szTemplate[] = "/tmp/update-unit-XXXXXX";
    const char* pszDir = mkdtemp(szTemplate);
    // An empty path would turn every name of the test into one below "/".
    if (!pszDir) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    m_path = pszDir;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

void WriteWhole(const std::string& path, const char* pData, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(pData, static_cast<std::streamsize>(size));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& data) { WriteWhole(path, data.data(), data.size()); }

void WriteFile(const std::string& path, const std::vector<unsigned char>& data) {
    WriteWhole(path, reinterpret_cast<const char*>(data.data()), data.size());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::vector<unsigned char> PatternBytes(std::size_t n, unsigned seed) {
    const std::string bytes = Pattern(n, seed);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

ScratchLog::ScratchLog(const TempDir& dir) : m_path(dir / "update.log"), m_pPrev(g_pLogFile) {
    g_pLogFile = std::fopen(m_path.c_str(), "w+");
}

ScratchLog::~ScratchLog() {
    if (g_pLogFile) std::fclose(g_pLogFile);
    g_pLogFile = m_pPrev;
}

std::string ScratchLog::Text() const {
    if (g_pLogFile) std::fflush(g_pLogFile);
    return ReadFile(m_path);
}

std::vector<std::string> ScratchLog::Messages() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
        auto pos = line.find(']');
        out.push_back(pos == std::string::npos ? line : line.substr(pos + 1));
    }
    return out;
}

std::size_t ScratchLog::Count(const std::string& needle) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

namespace {

// The top directories below /tmp that hold this test's build and sources (a
// work tree cloned under /tmp): they stay visible in the private /tmp.
std::vector<std::string> TreesUnderTmp() {
    std::vector<std::string> out;
    for (std::string path : {std::string(UPDATE_TEST_BINARY_DIR), std::string(__FILE__)}) {
        if (path.rfind("/tmp/", 0) != 0) continue;
        std::string top = path.substr(0, path.find('/', 5));
        bool bKnown = false;
        for (const auto& t : out) bKnown = bKnown || t == top;
        if (!bKnown) out.push_back(top);
    }
    return out;
}

bool MountPrivateTmp() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Hold on to the work trees below /tmp before /tmp is covered.
    std::vector<std::pair<std::string, int>> keep;
    for (const auto& top : TreesUnderTmp()) keep.emplace_back(top, open(top.c_str(), O_PATH | O_DIRECTORY));
    bool bOk = mount("update-test-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
               mount("update-test-log", "/var/log", "tmpfs", 0, "mode=0755") == 0 &&
               mount("update-test-run", "/run", "tmpfs", 0, "mode=0755") == 0;
    for (const auto& [top, fd] : keep) {
        if (fd < 0) continue;
        std::string src = "/proc/self/fd/" + std::to_string(fd);
        bOk = bOk && mkdir(top.c_str(), 0755) == 0 &&
              mount(src.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(fd);
    }
    return bOk;
}

}  // namespace

bool UsePrivateTmp() {
    static const bool s_bPrivate = MountPrivateTmp();
    return s_bPrivate;
}

StdinFeed::StdinFeed(const std::string& bytes) {
    int aiPipe[2];
    EXPECT_EQ(pipe(aiPipe), 0);
    EXPECT_EQ(write(aiPipe[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(aiPipe[1]);
    m_iSaved = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    close(aiPipe[0]);
}

StdinFeed::~StdinFeed() {
    dup2(m_iSaved, STDIN_FILENO);
    close(m_iSaved);
}

RunResult RunCapture(const std::string& cmd) {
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

void UseBoard(uint32_t ulBoardId) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(ulBoardId, &pstLayout), 0);
    g_pstFlashLayout = pstLayout;
}

std::string IoctlRefusalText(const std::string& path, unsigned long ulRequest) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return std::string("open failed: ") + std::strerror(errno);
    std::vector<unsigned char> arg(4096);
    int rc = ioctl(fd, ulRequest, arg.data());
    int iErr = errno;
    close(fd);
    return rc == 0 ? "ioctl succeeded" : std::strerror(iErr);
}

std::string ToolPath() { return std::string(UPDATE_TEST_BINARY_DIR) + "/update"; }

}  // namespace testsupport
