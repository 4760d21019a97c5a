#pragma once
// URL session stand-in on libcurl: data tasks that fetch one URL each and report the outcome
// (transport error, HTTP status, body) to a completion that runs on the session's own serial
// queue, never on the caller's thread. Callers that change state hand the result on to their
// main queue.
//
// An ephemeral session keeps nothing between tasks: no cookies, no credentials (no .netrc),
// no cache. Proxies from the environment are ignored for loopback addresses.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velko::platform::url {

struct Configuration {
    // Longest wait for the connection or between two pieces of data.
    std::chrono::milliseconds requestTimeout{60'000};
    // Longest time the whole task may take.
    std::chrono::milliseconds resourceTimeout{7 * 24 * 3600 * 1000LL};
    // A larger body fails the task rather than filling memory.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;

    static Configuration ephemeral() { return {}; }
};

struct Request {
    std::string url;
    // Bounded by the session's own time-outs.
    std::chrono::milliseconds timeout{60'000};
};

enum class ErrorCode { timedOut, cannotConnect, badServerResponse, bodyTooLarge, unsupportedURL, cancelled, other };

struct TransportError {
    ErrorCode code;
    std::string message;
    std::string describe() const;
};

struct Result {
    std::optional<TransportError> error;
    // Absent when no HTTP response arrived.
    std::optional<long> httpStatus;
    std::string body;
};

class Session {
public:
    using Completion = std::function<void(Result)>;
    virtual ~Session() = default;
    // Starts the task and returns at once; the completion runs exactly once, on the session's
    // queue. Tasks run side by side.
    virtual void dataTask(Request request, Completion completion) = 0;
};

class CurlSession final : public Session {
public:
    explicit CurlSession(Configuration configuration = Configuration::ephemeral(),
                         std::string queueLabel = "com.velko.security.url-session");
    // Cancels running tasks (their completions report `cancelled`) and waits for the completions
    // already due.
    ~CurlSession() override;
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    void dataTask(Request request, Completion completion) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velko::platform::url
