#pragma once
// Stand-ins for the device's loader programs and small zip archives for the
// customization tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bootenv/env.h"
#include "test_support.h"

namespace customtest {

// Puts loadtools and flash_tool first on PATH for the lifetime of the object.
// Each records its command line in calls.log and keeps a copy of the file it
// was given under rec/ (loadtools as KIND, flash_tool under the file's name).
// FAIL_LOADTOOLS=KIND or FAIL_FLASH_TOOL=NAME make a call exit 3; flash_tool
// exits 1 when its file is missing.
class FakeTools {
public:
    explicit FakeTools(const testsupport::TempDir& dir) : m_bin(dir / "bin"), m_rec(dir / "rec") {
        mkdir(m_bin.c_str(), 0755);
        mkdir(m_rec.c_str(), 0755);
        Script("loadtools",
               "echo \"loadtools $*\" >> \"$REC/calls.log\"\n"
               "cp \"$1\" \"$REC/$2\" || exit 2\n"
               "[ \"$FAIL_LOADTOOLS\" = \"$2\" ] && exit 3\n"
               "exit 0\n");
        Script("flash_tool",
               "echo \"flash_tool $*\" >> \"$REC/calls.log\"\n"
               "[ -f \"$2\" ] || exit 1\n"
               "cp \"$2\" \"$REC/$(basename \"$2\")\"\n"
               "[ \"$FAIL_FLASH_TOOL\" = \"$(basename \"$2\")\" ] && exit 3\n"
               "exit 0\n");
        const char* old = getenv("PATH");
        m_oldPath = old ? old : "/usr/bin:/bin";
        setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
        setenv("REC", m_rec.c_str(), 1);
        unsetenv("FAIL_LOADTOOLS");
        unsetenv("FAIL_FLASH_TOOL");
    }
    ~FakeTools() {
        setenv("PATH", m_oldPath.c_str(), 1);
        unsetenv("REC");
        unsetenv("FAIL_LOADTOOLS");
        unsetenv("FAIL_FLASH_TOOL");
    }
    // Another program of that name ahead of the system's (e.g. a failing tar).
    void Script(const std::string& name, const std::string& body) {
        std::string path = m_bin + "/" + name;
        testsupport::WriteFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    std::string Calls() const { return testsupport::ReadFile(m_rec + "/calls.log"); }
    std::string Kept(const std::string& name) const { return testsupport::ReadFile(m_rec + "/" + name); }
    bool HasKept(const std::string& name) const { return testsupport::Exists(m_rec + "/" + name); }

private:
    std::string m_bin;
    std::string m_rec;
    std::string m_oldPath;
};

struct ZipMember {
    ZipMember(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
    std::string name;
    std::string data;
    bool symlink = false;     // Unix mode S_IFLNK in the external attributes
    bool descriptor = false;  // sizes in a data descriptor after the data
    std::string localName;    // name in the local header when it differs
    std::string centralExtra; // extra blocks, as they are written
    std::string localExtra;
};

inline void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// An Info-ZIP Unicode Path extra field (0x7075) naming uname, for a member
// whose standard name is name.
inline std::string UnicodePath(const std::string& name, const std::string& uname, uint8_t ucVersion = 1) {
    std::string f;
    Put16(f, 0x7075);
    Put16(f, static_cast<uint32_t>(5 + uname.size()));
    f += static_cast<char>(ucVersion);
    Put32(f, UPDATE_EnvCrc32(0, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())));
    return f + uname;
}

// A zip archive of stored (uncompressed) members; hidden is placed, as a
// complete local entry that the central directory does not list, after the
// listed members.
inline std::string MakeZip(const std::vector<ZipMember>& members, const ZipMember* hidden = nullptr) {
    std::string out, central;
    auto local = [&](const ZipMember& m, std::string* cd) {
        uint32_t crc = UPDATE_EnvCrc32(0, reinterpret_cast<const uint8_t*>(m.data.data()),
                                       static_cast<uint32_t>(m.data.size()));
        uint32_t size = static_cast<uint32_t>(m.data.size());
        uint32_t offset = static_cast<uint32_t>(out.size());
        const std::string& lname = m.localName.empty() ? m.name : m.localName;
        uint16_t flags = m.descriptor ? 0x0008 : 0;
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, flags);
        Put16(out, 0);  // stored
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, m.descriptor ? 0 : crc);
        Put32(out, m.descriptor ? 0 : size);
        Put32(out, m.descriptor ? 0 : size);
        Put16(out, static_cast<uint32_t>(lname.size()));
        Put16(out, static_cast<uint32_t>(m.localExtra.size()));
        out += lname;
        out += m.localExtra;
        out += m.data;
        if (m.descriptor) {
            Put32(out, 0x08074b50);
            Put32(out, crc);
            Put32(out, size);
            Put32(out, size);
        }
        if (!cd) return;
        uint32_t mode = m.symlink ? 0120777u : (m.name.back() == '/' ? 040755u : 0100644u);
        Put32(*cd, 0x02014b50);
        Put16(*cd, (3u << 8) | 30u);  // made on Unix
        Put16(*cd, 20);
        Put16(*cd, flags);
        Put16(*cd, 0);
        Put16(*cd, 0);
        Put16(*cd, 0x21);
        Put32(*cd, crc);
        Put32(*cd, size);
        Put32(*cd, size);
        Put16(*cd, static_cast<uint32_t>(m.name.size()));
        Put16(*cd, static_cast<uint32_t>(m.centralExtra.size()));
        Put16(*cd, 0);
        Put16(*cd, 0);
        Put16(*cd, 0);
        Put32(*cd, mode << 16);
        Put32(*cd, offset);
        *cd += m.name;
        *cd += m.centralExtra;
    };
    for (const ZipMember& m : members) local(m, &central);
    if (hidden) local(*hidden, nullptr);
    uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(members.size()));
    Put16(out, static_cast<uint32_t>(members.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, cdOffset);
    Put16(out, 0);
    return out;
}

}  // namespace customtest
