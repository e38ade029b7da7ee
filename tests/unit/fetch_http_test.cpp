// HTTP download against a scripted server on 127.0.0.1: each test says what
// the server answers to each request (whole file, stall, resumed range,
// error page, redirect chain), and checks the file, the result, the log and
// the status files.
#include "fetch/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/para.h"
#include "foundation/shell.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "common/unique_fd.h"
#include "package/pack_digest.h"
#include "package/pack_format.h"
#include "run_scope.h"
#include "test_support.h"

extern char** environ;

using namespace testsupport;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Body(std::size_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

std::string Head(int code, std::size_t length, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(code) + " Scripted\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n" + extra + "\r\n";
}

struct HttpRequest {
    std::string target;
    std::string range;  // the Range header's value, empty without one
};

// One accepted connection, handed to the test's script.
class HttpConn {
public:
    HttpConn(int iFd, int iStopFd) : m_fd(iFd), m_stopFd(iStopFd) {}
    bool Send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Sends nothing more and keeps the connection open until the client
    // gives up on it (or the server stops).
    void Stall() {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            char buf[256];
            if (recv(m_fd, buf, sizeof(buf), 0) <= 0) return;
        }
    }

private:
    int m_fd;
    int m_stopFd;
};

// A one-connection-at-a-time HTTP server on an ephemeral loopback port. Every
// answer closes its connection, so each request of libcurl (redirects and
// resumed attempts too) arrives on a connection of its own.
class ScriptedServer {
public:
    using Script = std::function<void(const HttpRequest&, HttpConn&)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_listenFd, 8) != 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            pipe2(m_stopPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot start the test server: " << std::strerror(errno);
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        if (m_thread.joinable()) {
            char c = 'x';
            ssize_t ignored = write(m_stopPipe[1], &c, 1);
            (void)ignored;
            m_thread.join();
        }
        for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + target;
    }
    std::vector<HttpRequest> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            HttpRequest req;
            if (ReadRequest(fd, &req)) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(req);
                }
                HttpConn conn(fd, m_stopPipe[0]);
                m_script(req, conn);
            }
            close(fd);
        }
    }
    bool ReadRequest(int fd, HttpRequest* pReq) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, 10000) <= 0 || fds[1].revents) return false;
            char buf[1024];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t sp1 = head.find(' ');
        std::size_t sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        pReq->target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = head.find("\r\nRange: ");
        if (pos != std::string::npos) {
            pos += 9;
            pReq->range = head.substr(pos, head.find("\r\n", pos) - pos);
        }
        return true;
    }

    Script m_script;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
};

// Serves the body whole, or from the offset of a "bytes=N-" range.
void ServeBody(const std::string& body, const HttpRequest& req, HttpConn& conn) {
    if (req.range.rfind("bytes=", 0) == 0) {
        std::size_t from = std::stoul(req.range.substr(6));
        conn.Send(Head(206, body.size() - from,
                       "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                           "/" + std::to_string(body.size()) + "\r\n") +
                  body.substr(from));
    } else {
        conn.Send(Head(200, body.size()) + body);
    }
}

// How long an attempt of a stall test lasts: far longer than the loopback
// needs for the bytes before the stall and for the rest.
constexpr long kStallMs = 1000;

class HttpDownload : public testsupport::PrivateTmp, public ::testing::Test {
protected:
    void SetUp() override {
        // The tests talk to the loopback only, never through a proxy.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        Reset();
    }
    void TearDown() override { Reset(); }
    static void Reset() {
        std::remove(UPDATE_PACKAGE_TMP_PATH);
        std::remove(UPDATE_DOWNLOAD_DONE_FILE);
        std::remove(UPDATE_DOWNLOAD_STAT_FILE);
        std::remove(UPDATE_RATE_FILE);
        testsupport::ResetRunState();
    }
    // Runs the download with the console captured.
    int Download(const std::string& url) {
        testing::internal::CaptureStdout();
        int r = UPDATE_HttpDownload(url.c_str());
        m_console = testing::internal::GetCapturedStdout();
        return r;
    }
    // The same on the device's environment with a low-speed rule of
    // lSeconds instead of the device's 30, so that a stall shows at once.
    int DownloadWithLowSpeedTime(const std::string& url, long lSeconds) {
        UPDATE_HTTP_ENV_S stEnv = UPDATE_DeviceHttpEnv();
        stEnv.lLowSpeedTime = lSeconds;
        return DownloadIn(stEnv, url);
    }
    // A stall after data ends each attempt after lMs: libcurl's low-speed
    // check would take seconds of its speed average to see it.
    int DownloadWithAttemptTime(const std::string& url, long lMs) {
        UPDATE_HTTP_ENV_S stEnv = UPDATE_DeviceHttpEnv();
        stEnv.lAttemptTimeMs = lMs;
        return DownloadIn(stEnv, url);
    }
    int DownloadIn(const UPDATE_HTTP_ENV_S& stEnv, const std::string& url) {
        testing::internal::CaptureStdout();
        int r = UPDATE_HttpDownloadIn(stEnv, url.c_str());
        m_console = testing::internal::GetCapturedStdout();
        return r;
    }
    // Expects the failure report that ends a failed download.
    void ExpectFailedDownload(uint32_t ulStat) {
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
        EXPECT_EQ(UPDATE_GetState().lResult, -1);
        EXPECT_TRUE(Contains(m_log.Text(), "Download failed err is[" + std::to_string(ulStat) + "]\n"));
        EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
        EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_FILE));
    }
    // A reply without a length shows no download percentage (rate 0).
    void ExpectWholeDownload(const std::string& body, uint32_t ulRate = 100) {
        EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_TMP_PATH) == body) << "file differs from the served body";
        EXPECT_EQ(ReadFile(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:" + std::to_string(ulRate));
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), std::to_string(ulRate / 2));  // half the download percentage
        EXPECT_EQ(UPDATE_GetState().lResult, 0);
        EXPECT_EQ(g_stDownload.Stat, DOWNLOAD_STAT_RUNNING);
    }

    TempDir m_dir;
    ScratchLog m_log{m_dir};
    std::string m_console;
};

}  // namespace

TEST_F(HttpDownload, CloudPackageArrivesWholeAndItsHeaderIsRead) {
    std::string body = Body(1 << 20);
    std::memcpy(&body[0], "7.1.0$r$V7.1.0$1234", 20);
    std::memcpy(&body[PACK_VERSION_INFO_LEN], "NVR-A$NVR-B", 12);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) { ServeBody(body, req, conn); });
    std::vector<char> version(PACK_VERSION_INFO_LEN);
    std::vector<char> compat(PACK_COMPAT_LIST_LEN);
    const std::string url = server.Url("/fw/Program.bin");
    testing::internal::CaptureStdout();
    int r = UPDATE_GetPackage(UPDATE_TRANS_CLOUD, "", "", "", UPDATE_PACKAGE_TMP_PATH, url.c_str(), version.data(),
                              compat.data());
    m_console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    ExpectWholeDownload(body);
    EXPECT_STREQ(version.data(), "7.1.0$r$V7.1.0$1234");
    EXPECT_STREQ(compat.data(), "NVR-A$NVR-B");
    EXPECT_STREQ(g_stDownload.szUrl, url.c_str());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/fw/Program.bin");
    EXPECT_EQ(requests[0].range, "");
    EXPECT_FALSE(Contains(m_log.Text(), "breakpoint"));
    EXPECT_FALSE(Contains(m_log.Text(), "loading"));
    EXPECT_EQ(m_console, "");
}

// The stall is noticed by the low-speed rule only: some 6 seconds with a
// 1-second rule, as libcurl measures the speed over its last 5 seconds.
TEST_F(HttpDownload, StalledTransferResumesFromTheBytesReceived) {
    const std::string body = Body(256 * 1024);
    // The rest after the stall is smaller than the too-small limit: the
    // package is judged whole, not by its last part.
    const std::size_t cut = body.size() - 5000;
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) {
        if (req.range.empty()) {
            conn.Send(Head(200, body.size()) + body.substr(0, cut));
            conn.Stall();
        } else {
            ServeBody(body, req, conn);
        }
    });
    EXPECT_EQ(DownloadWithAttemptTime(server.Url("/Program.bin"), kStallMs), 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(cut) + "-");
    ExpectWholeDownload(body);
    EXPECT_TRUE(Contains(m_log.Text(), "Http breakpoint transmission fails. err is 28/200\n"));
    EXPECT_TRUE(Contains(m_log.Text(), "Http breakpoint transmission fails. err is 0/206\n"));
    EXPECT_FALSE(Contains(m_log.Text(), "too small"));
}

TEST_F(HttpDownload, StallBeforeTheFirstByteFails) {
    ScriptedServer server([&](const HttpRequest&, HttpConn& conn) { conn.Stall(); });
    EXPECT_EQ(DownloadWithLowSpeedTime(server.Url("/Program.bin"), 1), 4);
    EXPECT_EQ(server.Requests().size(), 1u);  // nothing received, nothing to resume
    ExpectFailedDownload(DOWNLOAD_STAT_FAIL);
    EXPECT_TRUE(Contains(m_log.Text(), "Http breakpoint transmission fails. err is 28/0\n"));
    EXPECT_TRUE(Contains(m_console, "Fail to call curl_easy_perform, err:28"));
}

TEST_F(HttpDownload, TooSmallRepliesAreNoPackage) {
    const struct {
        const char* pszName;
        int iCode;
        std::size_t size;
        bool bChunked;
        int iResult;
    } cases[] = {
        {"404 page", 404, 180, false, 2},
        {"10239 bytes", 200, 10239, false, 2},
        {"10240 bytes", 200, 10240, false, 0},
        // No announced length: the bytes received decide.
        {"chunked 20 KiB", 200, 20480, true, 0},
    };
    for (const auto& c : cases) {
        Reset();
        const std::string body = Body(c.size);
        ScriptedServer server([&](const HttpRequest&, HttpConn& conn) {
            if (!c.bChunked) {
                conn.Send(Head(c.iCode, body.size()) + body);
                return;
            }
            std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            for (std::size_t pos = 0; pos < body.size(); pos += 4096) {
                std::string chunk = body.substr(pos, 4096);
                char szLen[16];
                std::snprintf(szLen, sizeof(szLen), "%zx\r\n", chunk.size());
                reply += szLen + chunk + "\r\n";
            }
            conn.Send(reply + "0\r\n\r\n");
        });
        std::size_t logged = m_log.Text().size();
        EXPECT_EQ(Download(server.Url("/Program.bin")), c.iResult) << c.pszName;
        if (c.iResult == 0) {
            ExpectWholeDownload(body, c.bChunked ? 0 : 100);
            continue;
        }
        ExpectFailedDownload(DOWNLOAD_STAT_TOOSMALL);
        EXPECT_EQ(g_stDownload.Stat, DOWNLOAD_STAT_TOOSMALL);
        EXPECT_TRUE(Contains(m_console, "File too small, maybe no file on website.")) << c.pszName;
        bool bFailsLine = Contains(m_log.Text().substr(logged), "err is 0/404\n");
        EXPECT_EQ(bFailsLine, c.iCode == 404) << c.pszName;
    }
}

TEST_F(HttpDownload, AtMostThreeRedirectsAreFollowed) {
    const std::string body = Body(20000);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) {
        int hop = std::atoi(req.target.c_str() + std::strlen("/hop/"));
        if (hop > 0) {
            conn.Send(Head(302, 0, "Location: /hop/" + std::to_string(hop - 1) + "\r\n"));
        } else {
            ServeBody(body, req, conn);
        }
    });
    EXPECT_EQ(Download(server.Url("/hop/3")), 0);
    ExpectWholeDownload(body);
    EXPECT_EQ(server.Requests().size(), 4u);
    EXPECT_EQ(server.Requests().back().target, "/hop/0");

    Reset();
    EXPECT_EQ(Download(server.Url("/hop/4")), 4);
    EXPECT_EQ(server.Requests().size(), 8u);  // the fourth redirect is not followed
    EXPECT_EQ(server.Requests().back().target, "/hop/1");
    EXPECT_TRUE(Contains(m_console, "Fail to call curl_easy_perform, err:47"));
    ExpectFailedDownload(DOWNLOAD_STAT_FAIL);
}

TEST_F(HttpDownload, PackageAFinishedDownloadWroteIsUsedWithoutAnyRequest) {
    const std::string body = Body(20000);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) { ServeBody(body, req, conn); });
    ASSERT_EQ(Download(server.Url("/Program.bin")), 0);
    ASSERT_EQ(server.Requests().size(), 1u);

    testsupport::ResetRunState();
    EXPECT_EQ(Download(server.Url("/Program.bin")), 0);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_TMP_PATH) == body);
    EXPECT_EQ(g_stDownload.szUrl[0], '\0');
    UPDATE_ReportRate(60);  // the download state stayed cleared: no merging
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "60");
}

// Only the file a finished download of the same location wrote is taken as
// it is; anything else at the package path is downloaded over.
TEST_F(HttpDownload, PackageCopyNoFinishedDownloadWroteIsDownloadedOver) {
    const std::string body = Body(30000);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) { ServeBody(body, req, conn); });
    const std::string url = server.Url("/Program.bin");
    const struct {
        const char* pszName;
        std::function<void()> leave;
    } cases[] = {
        {"copy of a cut download", [&] { WriteFile(UPDATE_PACKAGE_TMP_PATH, body.substr(0, 12000)); }},
        {"finished download, then the copy rewritten",
         [&] {
             ASSERT_EQ(Download(url), 0);
             WriteFile(UPDATE_PACKAGE_TMP_PATH, body.substr(0, 12000));
         }},
        {"finished download of another location",
         [&] {
             ASSERT_EQ(Download(server.Url("/old/Program.bin")), 0);
             WriteFile(UPDATE_PACKAGE_TMP_PATH, "package of the other location, long enough" + body);
         }},
    };
    for (const auto& c : cases) {
        Reset();
        c.leave();
        std::size_t before = server.Requests().size();
        testsupport::ResetRunState();
        EXPECT_EQ(Download(url), 0) << c.pszName;
        EXPECT_EQ(server.Requests().size(), before + 1) << c.pszName;
        EXPECT_EQ(server.Requests().back().range, "") << c.pszName;
        ExpectWholeDownload(body);
    }
}

// A redirect to a protocol the download does not follow fails it, with
// libcurl's own words in the log.
TEST_F(HttpDownload, RedirectToAnotherProtocolIsRefused) {
    ScriptedServer server([&](const HttpRequest&, HttpConn& conn) {
        conn.Send(Head(302, 0, "Location: ftp://127.0.0.1:1/Program.bin\r\n"));
    });
    EXPECT_EQ(Download(server.Url("/Program.bin")), 4);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(Contains(m_log.Text(), "Http breakpoint transmission fails. err is 1/302\n"));
    EXPECT_TRUE(Contains(m_log.Text(), "Http transfer error: "));
    EXPECT_TRUE(Contains(m_console, "Fail to call curl_easy_perform, err:1"));
    ExpectFailedDownload(DOWNLOAD_STAT_FAIL);
}

TEST_F(HttpDownload, StatusAndProgressFilesFollowTheDownload) {
    const std::string body = Body(64 * 1024);
    const std::size_t half = body.size() / 2;
    std::string statSeen;
    std::string rateSeen;
    double dNow = 0;
    double dTotal = 0;
    ScriptedServer server([&](const HttpRequest&, HttpConn& conn) {
        conn.Send(Head(200, body.size()) + body.substr(0, half));
        // The client has the first half: wait until both files say so.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            statSeen = ReadFile(UPDATE_DOWNLOAD_STAT_FILE);
            rateSeen = ReadFile(UPDATE_RATE_FILE);
            if (statSeen == "Stat:0,DownladRate:50" && rateSeen == "25") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pthread_mutex_lock(&g_stStateMutex);
        dNow = g_stDownload.dNow;
        dTotal = g_stDownload.dTotal;
        pthread_mutex_unlock(&g_stStateMutex);
        conn.Send(body.substr(half));
    });
    EXPECT_EQ(Download(server.Url("/Program.bin")), 0);
    EXPECT_EQ(statSeen, "Stat:0,DownladRate:50");
    EXPECT_EQ(rateSeen, "25");
    EXPECT_EQ(dNow, static_cast<double>(half));
    EXPECT_EQ(dTotal, static_cast<double>(body.size()));
    ExpectWholeDownload(body);
}

namespace {

// The test servers' scripted HTTP server (tools/device/servers/serve.py) as
// an HTTPS server with a certificate no one trusts.
class TlsServer {
public:
    TlsServer(const TempDir& dir) {
        const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                dir / "key.pem" + "' -out '" + dir / "cert.pem" + "' >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) return;
        WriteFile(dir / "Program.bin", Body(20000));
        WriteFile(dir / "routes.json", "{\"/Program.bin\": {\"file\": \"" + dir / "Program.bin" + "\"}}");
        const std::string src = __FILE__;
        std::string script = src.substr(0, src.rfind('/')) + "/../../tools/device/servers/serve.py";
        std::string routes = dir / "routes.json";
        std::string cert = dir / "cert.pem";
        std::string key = dir / "key.pem";
        std::string log = dir / "requests.log";
        const char* argv[] = {"python3", script.c_str(), "script", "--routes", routes.c_str(), "--port", "0",
                              "--tls-port", "any", "--cert", cert.c_str(), "--key", key.c_str(),
                              "--log", log.c_str(), "--print-ports", nullptr};
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // "HTTP-PORT HTTPS-PORT"
        std::string line;
        char c;
        pollfd fd = {out[0], POLLIN, 0};
        while (m_pid > 0 && poll(&fd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) m_port = std::atoi(line.c_str() + space + 1);
    }
    ~TlsServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace

TEST_F(HttpDownload, HttpsRefusesAServerCertificateNoOneTrusts) {
    TlsServer server(m_dir);
    ASSERT_GT(server.Port(), 0) << "needs openssl and python3";
    EXPECT_EQ(Download("https://127.0.0.1:" + std::to_string(server.Port()) + "/Program.bin"), 4);
    // 60: the peer's certificate failed verification.
    EXPECT_TRUE(Contains(m_log.Text(), "Http breakpoint transmission fails. err is 60/0\n"));
    ExpectFailedDownload(DOWNLOAD_STAT_FAIL);
}

TEST_F(HttpDownload, SetupFailuresReturnMinusOneWithTheirMessage) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpTransfer(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid param.\n");

    UPDATE_DOWNLOAD_S stDownload = {};
    std::strcpy(stDownload.szUrl, "http://127.0.0.1:9/Program.bin");
    std::strcpy(stDownload.szFile, (m_dir / "no-such-dir/Program.bin").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpTransfer(&stDownload), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fail to open file\n");

    // A status file that cannot be written (a tree too deep to be removed
    // stands at its name): the download is not started.
    std::string deep = UPDATE_DOWNLOAD_STAT_FILE;
    for (int i = 0; i < 40; ++i, deep += "/d") ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) { ServeBody(Body(20000), req, conn); });
    EXPECT_EQ(Download(server.Url("/Program.bin")), -1);
    EXPECT_EQ(m_console, "failed to openfailed to init download stat");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(Exists(UPDATE_PACKAGE_TMP_PATH));
    EXPECT_EQ(std::system((std::string("rm -rf ") + UPDATE_DOWNLOAD_STAT_FILE).c_str()), 0);
}

// What another user planted at the status files and the download record (a
// directory with files in it, a link to a file of root's) is replaced, never
// followed: the download goes on and the link's target keeps its bytes.
TEST_F(HttpDownload, PlantedStatusNamesAreReplacedNotFollowed) {
    ASSERT_EQ(mkdir(UPDATE_DOWNLOAD_STAT_FILE, 0755), 0);
    WriteFile(std::string(UPDATE_DOWNLOAD_STAT_FILE) + "/inside", "x");
    std::string victim = m_dir / "victim";
    WriteFile(victim, "root's own");
    ASSERT_EQ(symlink(victim.c_str(), UPDATE_DOWNLOAD_DONE_FILE), 0);
    ASSERT_EQ(symlink(victim.c_str(), UPDATE_RATE_FILE), 0);
    ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) { ServeBody(Body(20000), req, conn); });
    EXPECT_EQ(Download(server.Url("/Program.bin")), 0) << m_console;
    UPDATE_ReportRate(7);
    EXPECT_EQ(ReadFile(victim), "root's own");
    struct stat st {};
    ASSERT_EQ(lstat(UPDATE_DOWNLOAD_STAT_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(UPDATE_DOWNLOAD_DONE_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile(UPDATE_DOWNLOAD_DONE_FILE).find("/Program.bin"), std::string::npos);
    ASSERT_EQ(lstat(UPDATE_RATE_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile(UPDATE_RATE_FILE), "root's own");
}

// The download computes the package's digests from the bytes as it writes
// them, across a resumed transfer too; the copy of the run takes them for
// that very file instead of reading it again.
TEST_F(HttpDownload, DigestsOfTheWrittenBytesAreOfferedToTheCopy) {
    const std::string body = Body(300 * 1024);
    const std::size_t cut = 100 * 1024 + 17;
    for (bool bResumed : {false, true}) {
        SCOPED_TRACE(bResumed ? "resumed" : "whole");
        Reset();
        ScriptedServer server([&](const HttpRequest& req, HttpConn& conn) {
            if (bResumed && req.range.empty()) {
                conn.Send(Head(200, body.size()) + body.substr(0, cut));
                conn.Stall();
            } else {
                ServeBody(body, req, conn);
            }
        });
        ASSERT_EQ(DownloadWithAttemptTime(server.Url("/Program.bin"), kStallMs), 0);
        ExpectWholeDownload(body);
        UniqueFd fd(::open(UPDATE_PACKAGE_TMP_PATH, O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        uint32_t ulCrc = 0;
        ASSERT_EQ(UPDATE_CountPackCrc(fd.get(), &ulCrc), 0);
        UPDATE_PACK_DIGESTS_S st;
        ASSERT_TRUE(UPDATE_TakeOfferedDigests(fd.get(), &st));
        EXPECT_TRUE(st.bValid);
        EXPECT_EQ(st.ullBytes, body.size());
        EXPECT_EQ(st.ulCrc, ulCrc);
    }
}
