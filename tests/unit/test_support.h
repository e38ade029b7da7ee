#pragma once
// The unit tests' common fixtures: a scratch directory, whole-file reads and
// writes, a captured log file, a private /tmp for tests of the tool's fixed
// paths, and small runners of commands and of the built tool.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// A scratch directory below /tmp, removed with all it holds at the end of the
// test. A directory that cannot be made fails the test at once.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole-file reads and writes (an unreadable file reads as empty; a write
// that fails fails the test).
std::string ReadFile(const std::string& path);
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
void WriteFile(const std::string& path, const std::vector<unsigned char>& data);
bool Exists(const std::string& path);

// n bytes that differ from one position to the next (and from one seed to
// the next), so that a misplaced or missing copy shows.
std::string Pattern(std::size_t n, unsigned seed);
std::vector<unsigned char> PatternBytes(std::size_t n, unsigned seed);

// Points the tool's log at update.log of a scratch directory for the lifetime
// of the object, then back at what it was. Text() is what this capture
// received.
class ScratchLog {
public:
    explicit ScratchLog(const TempDir& dir);
    ~ScratchLog();
    ScratchLog(const ScratchLog&) = delete;
    ScratchLog& operator=(const ScratchLog&) = delete;

    // The capture's file, for a program that watches the log.
    const std::string& Path() const { return m_path; }
    std::string Text() const;
    // The log lines with their timestamp prefix removed.
    std::vector<std::string> Messages() const;
    // How many times needle stands in the text.
    std::size_t Count(const std::string& needle) const;

private:
    std::string m_path;
    FILE* m_pPrev;
};

// The tool works on fixed paths: its working files and the status and
// progress files in /tmp, the run lock in /run, and /var/log/update.log for
// the tools' error output. A test of those first gives its process a /tmp, a
// /run and a /var/log of its own (a private mount namespace with three fresh
// tmpfs), so that tests run side by
// side by ctest, or anything else on the machine, never touch the files a
// test is checking. This needs root; without it the shared paths are used
// and the tests must not run in parallel. True when the private paths are
// in place.
bool UsePrivateTmp();

// First base of a fixture, so the private paths exist before its members
// (scratch directories, logs) are made.
struct PrivateTmp {
    PrivateTmp() { (void)UsePrivateTmp(); }
};

// Puts a pipe holding bytes on standard input for the lifetime of the object.
class StdinFeed {
public:
    explicit StdinFeed(const std::string& bytes);
    ~StdinFeed();
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;

private:
    int m_iSaved = -1;
};

struct RunResult {
    int status;  // exit status, or -1 when not exited normally
    std::string output;
};

// Runs a shell command line and collects its standard output.
RunResult RunCapture(const std::string& cmd);

// Makes the layout of a board the active one, as start-up does.
void UseBoard(uint32_t ulBoardId);

// The error text of a flash ioctl made on a file that is no flash device, as
// the system running the test words it: the kernel answers ENOTTY, user-mode
// QEMU ENOSYS for the MTD and NVRAM requests it does not emulate.
std::string IoctlRefusalText(const std::string& path, unsigned long ulRequest);

// The built tool.
std::string ToolPath();

}  // namespace testsupport
