// A small client for HTTP GET requests. A request is a shared object that
// carries its target, optional credentials and, once finished, the status and
// body; the one process-wide session runs requests on the calling thread
// (Execute) or queued on a worker thread started on demand (Submit) that
// lingers about 2 seconds after its queue has emptied.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace VQ {

class HttpRequest {
public:
    struct Endpoint {
        Endpoint() : scheme("https") {}
        // An empty scheme means "https"; a port of 0 or less the scheme's
        // default.
        Endpoint(std::string host, std::string path, std::string scheme = {}, int32_t port = -1);
        std::string host;
        std::string path; // with its query, if any
        std::string scheme;
        int32_t port = -1;
    };

    struct Authorization {
        std::string token;    // sent as "Authorization: Bearer <token>"
        std::string userName; // Basic, with the password, when both are set
        std::string password;
    };

    // The transfer's own part, alive while the worker runs the request.
    class Implementation {
    public:
        virtual ~Implementation() = default;
    };

    explicit HttpRequest(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    virtual ~HttpRequest();

    // status -1, no body, length 0, then Notify.
    virtual void Fail();
    // Takes ownership of body (malloc'd, may be null), then OnComplete.
    virtual void Complete(int32_t status, char* body, uint64_t length);
    virtual void Notify() { OnComplete(); }
    virtual void OnComplete() {}

    void SetAuthorization(const Authorization& authorization) { authorization_ = authorization; }

    const Endpoint& GetEndpoint() const { return endpoint_; }
    const Authorization& GetAuthorization() const { return authorization_; }
    int32_t Status() const { return status_; }
    const char* Body() const { return body_; }
    uint64_t Length() const { return length_; }
    bool Done() const { return done_.load(); }
    // Why the last transfer failed, for diagnostics; empty after success.
    const std::string& ErrorText() const { return errorText_; }

protected:
    // Hands the body to the caller, who frees it with std::free.
    char* DetachBody()
    {
        char* b = body_;
        body_ = nullptr;
        return b;
    }

private:
    friend class HttpSessionCurl;
    Endpoint endpoint_;
    char* body_ = nullptr;
    uint64_t length_ = 0;
    int32_t status_ = -1;
    Authorization authorization_;
    std::unique_ptr<Implementation> implementation_;
    std::atomic<bool> done_{false};
    std::string errorText_;
};

// Completion through a plain function; the function owns the body and frees
// it with std::free.
class HttpRequestCallback : public HttpRequest {
public:
    using Function = void (*)(int32_t status, void* body, uint64_t length, void* userData);
    HttpRequestCallback(Endpoint endpoint, Function function, void* userData)
        : HttpRequest(std::move(endpoint)), function_(function), userData_(userData)
    {
    }
    void OnComplete() override;

private:
    Function function_;
    void* userData_;
};

// Completion through a stored function of the finished request.
class HttpRequestFunction : public HttpRequest {
public:
    using Function = std::function<void(const HttpRequest&)>;
    HttpRequestFunction(Endpoint endpoint, Function function)
        : HttpRequest(std::move(endpoint)), function_(std::move(function))
    {
    }
    void OnComplete() override { function_(*this); }

private:
    Function function_;
};

class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Runs the request on the calling thread; Complete is called before it
    // returns.
    virtual bool Execute(std::shared_ptr<HttpRequest> request);
    // Queues the request for the worker.
    virtual bool Submit(std::shared_ptr<HttpRequest> request);

protected:
    std::deque<std::shared_ptr<HttpRequest>> queue_;
    std::mutex queueMutex_;
};

// The session over libcurl: one easy handle, owned by the worker thread and
// reused for every request the worker serves.
class HttpSessionCurl : public HttpSession {
public:
    struct Limits {
        // A server that accepts nothing, or answers nothing, cannot hold the
        // only worker for long.
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds transferTimeout{30000};
        uint64_t maxBodyBytes = 16u << 20;
        long maxRedirects = 5;
        // Certificates to trust instead of the system's (a test's own
        // server); empty for the system's.
        std::string caFile;
    };

    HttpSessionCurl() : HttpSessionCurl(Limits{}) {}
    explicit HttpSessionCurl(Limits limits);
    ~HttpSessionCurl() override;

    bool Execute(std::shared_ptr<HttpRequest> request) override;
    bool Submit(std::shared_ptr<HttpRequest> request) override;

    // Applies to the transfers that start afterwards.
    void SetLimits(const Limits& limits);
    Limits GetLimits();

    // How many worker threads this session has started, and whether one
    // holds the worker token now.
    unsigned WorkersStarted() const { return workersStarted_.load(); }
    bool WorkerRunning() const { return workerRunning_.load(); }

    static constexpr std::chrono::milliseconds kLinger{2000};

private:
    void WorkerMain();

    Limits limits_;
    std::mutex threadMutex_; // guards worker_ between Submit and the destructor
    std::thread worker_;
    // A count of 1 means that no worker runs.
    std::counting_semaphore<10000> token_{1};
    std::condition_variable wake_;
    bool stopping_ = false; // guarded by queueMutex_
    std::atomic<unsigned> workersStarted_{0};
    std::atomic<bool> workerRunning_{false}; // follows the token; never taken to look

};

// The port a request connects to: its own when 1 or more; otherwise 443 for
// "https" (in any case, or an empty scheme), else 0 (the scheme's default).
int32_t HttpConnectPort(const HttpRequest::Endpoint& endpoint);
// Whether the scheme is "https", compared without regard to case (an empty
// scheme is "https").
bool HttpSchemeIsSecure(const std::string& scheme);

HttpSessionCurl& GetHttpSession();

// The endpoint HttpSendRequest makes of its arguments.
HttpRequest::Endpoint HttpSendRequestEndpoint(const char* host, const char* path, int32_t port, const char* scheme);

// Queues a GET on the global session. Null host or path count as empty, a
// null scheme as "https", port 80 as the scheme's default. authorization
// points to three strings (token, user name, password; each may be null) or
// is null. Answers 0 when queued, -1 when not (the callback is then never
// called); the callback runs on the session's worker thread.
int32_t HttpSendRequest(HttpRequestCallback::Function callback, void* userData, const char* host, const char* path,
                        int32_t port, const char* scheme, const char* const* authorization);

} // namespace VQ
