#pragma once
// One socket driven by a thread of its own: at most one read outstanding, writes in order, a
// half-close that follows the writes before it, and a stop that ends everything pending.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::ne::detail {

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Post = std::function<void(std::function<void()>)>;
    // data non-empty: a piece; data empty and error 0: end of stream; error != 0: failure.
    using ReadDone = std::function<void(Bytes data, int error)>;
    using WriteDone = std::function<void(int error)>;

    // ownsDescriptor: close the descriptor when the socket stops. onStopped runs (through post)
    // once, after every pending completion has been posted.
    static std::shared_ptr<AsyncSocket> start(int fd, bool ownsDescriptor, Post post, std::string threadName,
                                              std::function<void()> onStopped = {});
    ~AsyncSocket();

    void read(std::size_t maxBytes, std::size_t lowWater, ReadDone done);
    void write(Bytes data, WriteDone done);
    // shutdown(SHUT_WR) once the writes queued before it are written.
    void shutdownWrite(WriteDone done = {});
    // shutdown(SHUT_RD) on the socket's own thread; nothing once the socket has stopped (its
    // descriptor may then be closed, and its number another socket's).
    void shutdownRead();
    // Pending operations end with `error`; the thread then stops.
    void stop(int error);
    // As stop, and the connection is reset (zero linger) instead of ended cleanly when it closes;
    // nothing once the socket is stopping.
    void reset(int error);
    // Stop once nothing is pending.
    void stopWhenIdle();
    // The descriptor's number, for logs and tests only: it is closed when the socket stops.
    int descriptor() const { return fd_; }

private:
    struct PendingRead {
        std::size_t maxBytes;
        std::size_t lowWater;
        ReadDone done;
        Bytes data;
    };
    struct PendingWrite {
        Bytes data;
        std::size_t written = 0;
        bool shutdownMarker = false;
        WriteDone done;
    };

    AsyncSocket(int fd, bool owns, Post post);
    void run();
    void wake();

    int fd_;
    bool owns_;
    Post post_;
    std::function<void()> onStopped_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    std::mutex mutex_;
    std::optional<PendingRead> read_;
    std::deque<PendingWrite> writes_;
    int writeError_ = 0;  // once a write failed, later writes fail the same way
    bool stopping_ = false;
    int stopError_ = 0;
    bool stopWhenIdle_ = false;
    bool shutdownReadPending_ = false;
    bool resetOnStop_ = false;
    bool stopped_ = false;
};

}  // namespace velko::platform::ne::detail
