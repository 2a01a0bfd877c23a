// GET requests over libcurl, on the caller's thread or on the session's one
// worker.
#include "host/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace VQ {

namespace {

constexpr const char* kUserAgent = "Tessaray Connect/1.0";

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool HasCredentials(const HttpRequest::Authorization& a)
{
    return !a.token.empty() || (!a.userName.empty() && !a.password.empty());
}

// The response as it arrives, in a malloc'd buffer the request takes over.
class CurlTransfer : public HttpRequest::Implementation {
public:
    explicit CurlTransfer(uint64_t maxBytes) : maxBytes_(maxBytes) {}
    ~CurlTransfer() override
    {
        std::free(body_);
        if (headers_)
            curl_slist_free_all(headers_);
    }

    static size_t Write(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<CurlTransfer*>(self);
        const size_t n = size * count;
        if (n == 0)
            return 0;
        if (n > t->maxBytes_ - std::min<uint64_t>(t->length_, t->maxBytes_)) {
            t->overflow_ = true;
            return 0; // ends the transfer with a write error
        }
        char* grown = static_cast<char*>(std::realloc(t->body_, t->length_ + n));
        if (!grown)
            return 0;
        t->body_ = grown;
        std::memcpy(t->body_ + t->length_, data, n);
        t->length_ += n;
        return n;
    }

    char* DetachBody()
    {
        char* b = body_;
        body_ = nullptr;
        return b;
    }

    uint64_t maxBytes_;
    char* body_ = nullptr;
    uint64_t length_ = 0;
    bool overflow_ = false;
    curl_slist* headers_ = nullptr;
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Sets the easy handle up for the request and runs it. Answers whether a
// response arrived (any HTTP status); error says why not.
bool Perform(CURL* easy, const HttpRequest& request, const HttpSessionCurl::Limits& limits, CurlTransfer& transfer,
             int32_t& status, std::string& error)
{
    status = 0;
    const auto& ep = request.GetEndpoint();
    const auto& auth = request.GetAuthorization();
    const std::string scheme = ep.scheme.empty() ? std::string("https") : Lower(ep.scheme);
    if (scheme != "https" && scheme != "http") {
        error = "Unsupported scheme " + ep.scheme;
        return false;
    }
    const bool secure = scheme == "https";
    // Credentials travel only over TLS; a request that carries them over
    // plain HTTP is refused rather than sent without them.
    if (HasCredentials(auth) && !secure) {
        error = "Credentials need https";
        return false;
    }
    if (auth.token.find_first_of("\r\n", 0) != std::string::npos) {
        error = "Invalid token";
        return false;
    }
    if (ep.host.empty()) {
        error = "No host";
        return false;
    }

    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        throw std::bad_alloc();
    std::string path = ep.path.empty() ? std::string("/") : ep.path;
    std::string query;
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.erase(q);
    }
    const int32_t port = HttpConnectPort(ep);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, scheme.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, ep.host.c_str(), 0) != CURLUE_OK ||
        (port > 0 && curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) ||
        curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        (!query.empty() && curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)) {
        error = "Invalid address";
        return false;
    }

    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.maxRedirects);
    // With credentials a redirect may not leave TLS.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, HasCredentials(auth) ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.transferTimeout.count()));
    if (!limits.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, limits.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    if (!auth.userName.empty() && !auth.password.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, auth.userName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, auth.password.c_str());
    }
    if (!auth.token.empty()) {
        const std::string header = "Authorization: Bearer " + auth.token;
        curl_slist* list = curl_slist_append(nullptr, header.c_str());
        if (!list)
            throw std::bad_alloc();
        transfer.headers_ = list;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    }

    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    if (rc != CURLE_OK) {
        error = transfer.overflow_ ? std::string("Response too large") : std::string(curl_easy_strerror(rc));
        return false;
    }
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 0 && code <= 999)
        status = static_cast<int32_t>(code);
    return true;
}

} // namespace

HttpRequest::Endpoint::Endpoint(std::string host_, std::string path_, std::string scheme_, int32_t port_)
    : host(std::move(host_)), path(std::move(path_)), scheme(scheme_.empty() ? std::string("https") : std::move(scheme_)),
      port(port_)
{
}

HttpRequest::~HttpRequest()
{
    std::free(body_);
}

void HttpRequest::Fail()
{
    status_ = -1;
    std::free(body_);
    body_ = nullptr;
    length_ = 0;
    Notify();
}

void HttpRequest::Complete(int32_t status, char* body, uint64_t length)
{
    std::free(body_);
    status_ = status;
    body_ = body;
    length_ = body ? length : 0;
    OnComplete();
}

void HttpRequestCallback::OnComplete()
{
    if (!function_)
        return;
    const uint64_t length = Length();
    function_(Status(), DetachBody(), length, userData_);
}

bool HttpSession::Execute(std::shared_ptr<HttpRequest>)
{
    return false;
}

bool HttpSession::Submit(std::shared_ptr<HttpRequest>)
{
    return false;
}

bool HttpSchemeIsSecure(const std::string& scheme)
{
    return scheme.empty() || Lower(scheme) == "https";
}

int32_t HttpConnectPort(const HttpRequest::Endpoint& endpoint)
{
    if (endpoint.port >= 1)
        return endpoint.port;
    return HttpSchemeIsSecure(endpoint.scheme) ? 443 : 0;
}

HttpSessionCurl::HttpSessionCurl(Limits limits) : limits_(limits)
{
    InitCurlOnce();
}

HttpSessionCurl::~HttpSessionCurl()
{
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    std::lock_guard threadLock(threadMutex_);
    if (worker_.joinable())
        worker_.join(); // a request in flight completes first
}

void HttpSessionCurl::SetLimits(const Limits& limits)
{
    std::lock_guard lock(queueMutex_);
    limits_ = limits;
}

HttpSessionCurl::Limits HttpSessionCurl::GetLimits()
{
    std::lock_guard lock(queueMutex_);
    return limits_;
}

bool HttpSessionCurl::Execute(std::shared_ptr<HttpRequest> request)
{
    if (!request)
        return false;
    CurlTransfer transfer(GetLimits().maxBodyBytes);
    int32_t status = 0;
    std::string error;
    bool ok = false;
    if (CURL* easy = curl_easy_init()) {
        ok = Perform(easy, *request, GetLimits(), transfer, status, error);
        curl_easy_cleanup(easy);
    } else {
        error = "Unable to start a transfer";
    }
    request->errorText_ = ok ? std::string() : error;
    if (ok)
        request->Complete(status, transfer.DetachBody(), transfer.length_);
    else
        request->Complete(0, nullptr, 0);
    return true;
}

bool HttpSessionCurl::Submit(std::shared_ptr<HttpRequest> request)
{
    if (!request)
        return false;
    bool queued = false;
    try {
        {
            std::lock_guard lock(queueMutex_);
            if (stopping_)
                return false;
            queue_.push_back(request);
            queued = true;
        }
        wake_.notify_all();
        // The worker gives its token back while it holds the queue lock, so a
        // request queued above is either seen by the running worker or finds
        // the token free here.
        if (token_.try_acquire()) {
            try {
                std::lock_guard threadLock(threadMutex_);
                if (worker_.joinable())
                    worker_.join();
                workerRunning_ = true;
                worker_ = std::thread(&HttpSessionCurl::WorkerMain, this);
                ++workersStarted_;
            } catch (...) {
                workerRunning_ = false;
                token_.release();
                throw;
            }
        }
        return true;
    } catch (...) {
        // A request that is answered "not queued" must never complete later.
        if (queued) {
            std::lock_guard lock(queueMutex_);
            auto it = std::find(queue_.begin(), queue_.end(), request);
            if (it != queue_.end())
                queue_.erase(it);
        }
        return false;
    }
}

void HttpSessionCurl::WorkerMain()
{
    CURL* easy = curl_easy_init();
    if (!easy) {
        workerRunning_ = false;
        token_.release();
        return;
    }
    bool busy = true;
    std::unique_lock lock(queueMutex_);
    for (;;) {
        while (!queue_.empty() && queue_.front()->Done())
            queue_.pop_front();
        std::shared_ptr<HttpRequest> next = queue_.empty() ? nullptr : queue_.front();
        if (!next) {
            if (!busy || stopping_) {
                workerRunning_ = false;
                token_.release();
                break;
            }
            busy = false;
            wake_.wait_for(lock, kLinger, [&] { return stopping_ || !queue_.empty(); });
            continue;
        }
        busy = true;
        const Limits limits = limits_;
        lock.unlock();

        try {
            auto transfer = std::make_unique<CurlTransfer>(limits.maxBodyBytes);
            CurlTransfer* t = transfer.get();
            next->implementation_ = std::move(transfer);
            int32_t status = 0;
            std::string error;
            bool ok = false;
            try {
                ok = Perform(easy, *next, limits, *t, status, error);
            } catch (const std::exception& e) {
                error = e.what();
            }
            next->errorText_ = ok ? std::string() : error;
            if (ok) {
                char* body = t->DetachBody();
                const uint64_t length = t->length_;
                next->Complete(status, body, length);
            } else {
                next->Fail();
            }
        } catch (...) {
            // A completion that throws must not end the worker.
        }
        next->done_ = true;
        next.reset();
        lock.lock();
    }
    lock.unlock();
    curl_easy_cleanup(easy);
}

HttpSessionCurl& GetHttpSession()
{
    static HttpSessionCurl session;
    return session;
}

HttpRequest::Endpoint HttpSendRequestEndpoint(const char* host, const char* path, int32_t port, const char* scheme)
{
    return HttpRequest::Endpoint(host ? host : "", path ? path : "", scheme ? scheme : "https", port == 80 ? -1 : port);
}

int32_t HttpSendRequest(HttpRequestCallback::Function callback, void* userData, const char* host, const char* path,
                        int32_t port, const char* scheme, const char* const* authorization)
{
    try {
        auto request = std::make_shared<HttpRequestCallback>(HttpSendRequestEndpoint(host, path, port, scheme), callback,
                                                             userData);
        if (authorization) {
            HttpRequest::Authorization a;
            a.token = authorization[0] ? authorization[0] : "";
            a.userName = authorization[1] ? authorization[1] : "";
            a.password = authorization[2] ? authorization[2] : "";
            request->SetAuthorization(a);
        }
        return GetHttpSession().Submit(std::move(request)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

} // namespace VQ
