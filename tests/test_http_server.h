// A loopback HTTP server for the HTTP and update-check tests: cpp-httplib on
// 127.0.0.1 with a port the system chooses. It serves release lists, errors,
// slow answers (held until the test lets them go) and redirects, and counts
// what it was asked. A second listener accepts connections and closes them
// at once; RefusedPort() names a port nothing listens on.
#pragma once
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velura_test {

class LoopbackServer {
public:
    LoopbackServer()
    {
        // Nothing between the tests and the loopback server.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        server_.Get("/releases.json", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            std::lock_guard lock(mutex_);
            res.status = releasesStatus_;
            res.set_content(releases_, "application/json");
        });
        server_.Get("/missing.json", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.Get("/empty", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.status = 200;
        });
        server_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_content(std::string(5000, 'x'), "text/plain");
        });
        // The same 5000 bytes as /big in 50 chunks of 100, each sent on its
        // own, so the client meets them one piece at a time.
        server_.Get("/chunked", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 5000) {
                    sink.done();
                    return true;
                }
                const std::string piece(100, char('a' + offset / 100 % 26));
                if (!sink.write(piece.data(), piece.size()))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return true;
            });
        });
        server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        server_.Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_redirect("/loop");
        });
        server_.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_redirect("/releases.json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 2000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        closer_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(closer_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(closer_, 8);
        socklen_t len = sizeof a;
        getsockname(closer_, reinterpret_cast<sockaddr*>(&a), &len);
        closerPort_ = ntohs(a.sin_port);
        closerThread_ = std::thread([this] {
            for (;;) {
                int c = accept(closer_, nullptr, nullptr);
                if (c < 0)
                    return;
                closed_.fetch_add(1);
                close(c);
            }
        });
    }

    ~LoopbackServer()
    {
        ReleaseSlow();
        server_.stop();
        thread_.join();
        shutdown(closer_, SHUT_RDWR);
        close(closer_);
        closerThread_.join();
    }

    int Port() const { return port_; }
    int CloserPort() const { return closerPort_; }
    int ClosedCount() const { return closed_.load(); }

    // A port that was free a moment ago: a connection to it is refused.
    static int RefusedPort()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }

    void SetReleases(std::string json)
    {
        std::lock_guard lock(mutex_);
        releases_ = std::move(json);
    }

    // The status the release list is served with (200 unless set).
    void SetReleasesStatus(int status)
    {
        std::lock_guard lock(mutex_);
        releasesStatus_ = status;
    }

    void ReleaseSlow()
    {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

    struct Hit {
        std::string path, userAgent, authorization;
    };
    std::vector<Hit> Hits()
    {
        std::lock_guard lock(mutex_);
        return hits_;
    }

private:
    void Record(const httplib::Request& req)
    {
        std::lock_guard lock(mutex_);
        hits_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Authorization")});
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::string releases_ = "{\"windows\": []}";
    int releasesStatus_ = 200;
    std::vector<Hit> hits_;
    int closer_ = -1;
    int closerPort_ = 0;
    std::thread closerThread_;
    std::atomic<int> closed_{0};
};

// A TLS loopback server with a certificate for 127.0.0.1 made for it (by the
// openssl command) in a folder of its own. "/auth" answers with the
// Authorization header it received; "/to-plain" redirects to a plain
// address given by the test.
class TlsLoopbackServer {
public:
    explicit TlsLoopbackServer(std::string plainRedirect = {}) : plainRedirect_(std::move(plainRedirect))
    {
        char tmpl[] = "/tmp/velura-tls-XXXXXX";
        folder_ = mkdtemp(tmpl);
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                folder_ + "/key.pem -out " + folder_ + "/cert.pem >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        server_ = std::make_unique<httplib::SSLServer>(CertFile().c_str(), (folder_ + "/key.pem").c_str());
        server_->Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++hits_;
            res.set_content(req.get_header_value("Authorization"), "text/plain");
        });
        server_->Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++hits_;
            res.set_redirect(plainRedirect_);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 2000 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsLoopbackServer()
    {
        server_->stop();
        thread_.join();
        std::filesystem::remove_all(folder_);
    }
    bool Ready() const { return ok_ && server_->is_valid() && port_ > 0; }
    int Port() const { return port_; }
    std::string CertFile() const { return folder_ + "/cert.pem"; }
    int Hits()
    {
        std::lock_guard lock(mutex_);
        return hits_;
    }

private:
    std::string plainRedirect_;
    std::string folder_;
    bool ok_ = false;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int hits_ = 0;
};

} // namespace velura_test
