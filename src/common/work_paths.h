#pragma once
// The working files and folders of a run: one name each, used by the tool's
// own opens and inside the shell texts it runs. Other programs on the device
// watch or read several of them, so the names are part of the interface.
#include <initializer_list>
#include <string>

// The one copy of the package the run works from (downloaded or relocated).
constexpr const char* UPDATE_PACKAGE_TMP_PATH = "/tmp/Program.bin";
// The copy of the running tool that start-up re-executes from.
constexpr const char* UPDATE_MEM_COPY_PATH = "/tmp/memupdate";
// The packaged update tool, extracted for the relaunch, or a fresh copy of
// the running tool when it runs the flash applets for the writer.
constexpr const char* UPDATE_BUSYBOX_PATH = "/tmp/busybox";
// Output of the process count by name.
constexpr const char* UPDATE_PS_RESULT_PATH = "/tmp/psResult";
constexpr const char* UPDATE_RUN_LOCK_PATH = "/tmp/update.lock";
// The OEM archive of a package and the folder it is unpacked into.
constexpr const char* UPDATE_CUSTOM_ZIP = "/tmp/custom.zip";
constexpr const char* UPDATE_OEM_DIR = "/tmp/oem";

// Status files that other programs watch.
constexpr const char* UPDATE_RATE_FILE = "/tmp/update_rate.log";
constexpr const char* UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";
constexpr const char* UPDATE_DOWNLOAD_DONE_FILE = "/tmp/download_done.log";

constexpr const char* UPDATE_LOG_PATH = "/var/log/update.log";
constexpr const char* UPDATE_RECORD_LOG_PATH = "/var/runtime/log/update_record.log";

// "rm -rf A B ..." over the tool's own fixed working names (nothing in them
// needs quoting for the shell).
inline std::string UPDATE_RemoveCmd(std::initializer_list<const char*> paths) {
    std::string cmd = "rm -rf";
    for (const char* pszPath : paths) {
        cmd += ' ';
        cmd += pszPath;
    }
    return cmd;
}
