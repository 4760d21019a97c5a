#include "velko/platform/URLSession.hpp"

#include "velko/platform/Dispatch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::platform::url {

std::string TransportError::describe() const {
    const char* kind = "error";
    switch (code) {
        case ErrorCode::timedOut: kind = "timed out"; break;
        case ErrorCode::cannotConnect: kind = "cannot connect"; break;
        case ErrorCode::badServerResponse: kind = "bad server response"; break;
        case ErrorCode::bodyTooLarge: kind = "body too large"; break;
        case ErrorCode::unsupportedURL: kind = "unsupported URL"; break;
        case ErrorCode::cancelled: kind = "cancelled"; break;
        case ErrorCode::other: kind = "error"; break;
    }
    return message.empty() ? std::string(kind) : std::string(kind) + ": " + message;
}

namespace {

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ErrorCode codeFor(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorCode::timedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorCode::cannotConnect;
        case CURLE_URL_MALFORMAT: return ErrorCode::unsupportedURL;
        // The scheme is checked before the transfer starts, so this is a reply that is not
        // HTTP at all (an HTTP/0.9 answer, which is refused).
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS: return ErrorCode::badServerResponse;
        default: return ErrorCode::other;
    }
}

// Only http and https URLs are fetched.
bool isWebURL(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool ok = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            const std::string s(scheme);
            ok = s == "http" || s == "https";
            curl_free(scheme);
        }
    }
    curl_url_cleanup(parsed);
    return ok;
}

long clampMillis(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7fffffff));
}

}  // namespace

struct CurlSession::Impl {
    struct Transfer {
        CURL* easy = nullptr;
        Completion completion;
        std::string body;
        std::size_t maxBody = 0;
        bool tooLarge = false;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        ~Transfer() {
            if (easy) curl_easy_cleanup(easy);
        }
    };
    struct Pending {
        Request request;
        Completion completion;
    };

    Configuration config;
    dispatch::SerialQueue completions;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<Pending> incoming;
    bool stopping = false;
    std::thread worker;

    Impl(Configuration c, std::string label) : config(c), completions(std::move(label)) {
        globalInitOnce();
        multi = curl_multi_init();
        worker = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        worker.join();
        curl_multi_cleanup(multi);
        // The serial queue's destructor then runs the completions already handed to it.
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->body.size() + n > t->maxBody) {
            t->tooLarge = true;
            return 0;  // aborts the transfer with a write error
        }
        t->body.append(data, n);
        return n;
    }

    void deliver(Completion completion, Result result) {
        completions.async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }

    std::unique_ptr<Transfer> makeTransfer(Pending& p) {
        auto t = std::make_unique<Transfer>();
        t->completion = std::move(p.completion);
        t->maxBody = config.maxBodyBytes;
        t->easy = curl_easy_init();
        if (!t->easy) return t;
        const auto idle = std::min(p.request.timeout, config.requestTimeout);
        const auto total = std::min(config.resourceTimeout, std::max(p.request.timeout, idle));
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, p.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clampMillis(idle));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clampMillis(total));
        // "Waits for additional data" in whole seconds: less than one byte per second for that long.
        const long idleSeconds = std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idleSeconds);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        return t;
    }

    Result resultOf(Transfer& t, CURLcode code) {
        Result r;
        long status = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) r.httpStatus = status;
        if (t.tooLarge) {
            r.error = TransportError{ErrorCode::bodyTooLarge, {}};
        } else if (code != CURLE_OK) {
            std::string message = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(code);
            r.error = TransportError{codeFor(code), std::move(message)};
        }
        r.body = std::move(t.body);
        return r;
    }

    void run() {
        dispatch::setCurrentThreadName("url-session");
        std::map<CURL*, std::unique_ptr<Transfer>> active;
        for (;;) {
            std::vector<Pending> taken;
            bool stop;
            {
                std::lock_guard lock(mutex);
                taken.swap(incoming);
                stop = stopping;
            }
            if (stop) {
                for (auto& p : taken) {
                    deliver(std::move(p.completion), Result{TransportError{ErrorCode::cancelled, {}}, {}, {}});
                }
                for (auto& [easy, t] : active) {
                    curl_multi_remove_handle(multi, easy);
                    deliver(std::move(t->completion), Result{TransportError{ErrorCode::cancelled, {}}, {}, {}});
                }
                return;
            }
            for (auto& p : taken) {
                if (!isWebURL(p.request.url)) {
                    deliver(std::move(p.completion),
                            Result{TransportError{ErrorCode::unsupportedURL, p.request.url}, {}, {}});
                    continue;
                }
                auto t = makeTransfer(p);
                if (!t->easy || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    deliver(std::move(t->completion),
                            Result{TransportError{ErrorCode::other, "cannot start the transfer"}, {}, {}});
                    continue;
                }
                CURL* easy = t->easy;
                active.emplace(easy, std::move(t));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                const CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, msg->easy_handle);
                Result r = resultOf(*it->second, code);
                deliver(std::move(it->second->completion), std::move(r));
                active.erase(it);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

CurlSession::CurlSession(Configuration configuration, std::string queueLabel)
    : impl_(std::make_unique<Impl>(configuration, std::move(queueLabel))) {}

CurlSession::~CurlSession() = default;

void CurlSession::dataTask(Request request, Completion completion) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->incoming.push_back(Impl::Pending{std::move(request), std::move(completion)});
    }
    curl_multi_wakeup(impl_->multi);
}

}  // namespace velko::platform::url
