#include "AsyncSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "velko/platform/Dispatch.hpp"

namespace velko::platform::ne::detail {

namespace {
constexpr int kNoWakeLookMs = 50;
}  // namespace

AsyncSocket::AsyncSocket(int fd, bool owns, Post post) : fd_(fd), owns_(owns), post_(std::move(post)) {}

std::shared_ptr<AsyncSocket> AsyncSocket::start(int fd, bool ownsDescriptor, Post post, std::string threadName,
                                                std::function<void()> onStopped) {
    std::shared_ptr<AsyncSocket> s(new AsyncSocket(fd, ownsDescriptor, std::move(post)));
    s->onStopped_ = std::move(onStopped);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) == 0) {
        s->wakeRead_ = pipefd[0];
        s->wakeWrite_ = pipefd[1];
    }
    try {
        std::thread([s, threadName] {
            dispatch::setCurrentThreadName(threadName);
            s->run();
        }).detach();
    } catch (...) {
        // No thread to own it: the descriptor it was given to own is not left open behind.
        if (ownsDescriptor && fd >= 0) ::close(fd);
        throw;
    }
    return s;
}

AsyncSocket::~AsyncSocket() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void AsyncSocket::wake() {
    if (wakeWrite_ >= 0) {
        char c = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
    }
}

void AsyncSocket::read(std::size_t maxBytes, std::size_t lowWater, ReadDone done) {
    int refuse = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) {
            refuse = stopError_ ? stopError_ : ECANCELED;
        } else if (read_) {
            refuse = EBUSY;
        } else {
            read_ = PendingRead{maxBytes == 0 ? 1 : maxBytes, lowWater == 0 ? 1 : lowWater, std::move(done), {}};
        }
    }
    if (refuse) {
        post_([done = std::move(done), refuse] { done({}, refuse); });
        return;
    }
    wake();
}

void AsyncSocket::write(Bytes data, WriteDone done) {
    int refuse = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) {
            refuse = stopError_ ? stopError_ : ECANCELED;
        } else {
            writes_.push_back(PendingWrite{std::move(data), 0, false, std::move(done)});
        }
    }
    if (refuse) {
        if (done) post_([done = std::move(done), refuse] { done(refuse); });
        return;
    }
    wake();
}

void AsyncSocket::shutdownWrite(WriteDone done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) return;
        writes_.push_back(PendingWrite{{}, 0, true, std::move(done)});
    }
    wake();
}

void AsyncSocket::stop(int error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) return;
        stopping_ = true;
        stopError_ = error ? error : ECANCELED;
    }
    wake();
}

void AsyncSocket::shutdownRead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) return;
        shutdownReadPending_ = true;
    }
    wake();
}

void AsyncSocket::reset(int error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || stopped_) return;
        stopping_ = true;
        stopError_ = error ? error : ECONNRESET;
        resetOnStop_ = true;
    }
    wake();
}

void AsyncSocket::stopWhenIdle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopWhenIdle_ = true;
    }
    wake();
}

void AsyncSocket::run() {
    auto self = shared_from_this();
    std::vector<std::function<void()>> completions;
    auto flush = [&] {
        for (auto& c : completions) post_(std::move(c));
        completions.clear();
    };
    while (true) {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd_, 0, 0}};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (shutdownReadPending_) {
                shutdownReadPending_ = false;
                ::shutdown(fd_, SHUT_RD);
            }
            if (stopWhenIdle_ && !read_ && writes_.empty()) stopping_ = true;
            if (stopping_) {
                if (resetOnStop_) {
                    linger l{1, 0};
                    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
                int err = stopError_ ? stopError_ : ECANCELED;
                if (read_) {
                    auto done = std::move(read_->done);
                    read_.reset();
                    completions.push_back([done = std::move(done), err] { done({}, err); });
                }
                for (auto& w : writes_) {
                    if (w.done) completions.push_back([done = std::move(w.done), err] { done(err); });
                }
                writes_.clear();
                stopped_ = true;
                break;
            }
            if (read_) fds[1].events |= POLLIN;
            if (!writes_.empty()) fds[1].events |= POLLOUT;
        }
        // Without a wake pipe (none could be made: no descriptor left) nothing can wake the wait:
        // it looks again every kNoWakeLook for what was asked of it meanwhile (a stop among them).
        int pr = ::poll(fds, fds[1].events ? 2 : 1, wakeRead_ >= 0 ? -1 : kNoWakeLookMs);
        if (pr < 0 && errno != EINTR) {
            stop(errno);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (::read(wakeRead_, buf, sizeof buf) > 0) {}
        }
        const short ev = fds[1].revents;
        std::unique_lock<std::mutex> lock(mutex_);
        if (read_ && (ev & (POLLIN | POLLHUP | POLLERR))) {
            auto& r = *read_;
            std::size_t room = r.maxBytes - r.data.size();
            std::size_t old = r.data.size();
            r.data.resize(old + room);
            ssize_t n = ::recv(fd_, r.data.data() + old, room, MSG_DONTWAIT);
            if (n > 0) {
                r.data.resize(old + static_cast<std::size_t>(n));
                if (r.data.size() >= r.lowWater || r.data.size() == r.maxBytes) {
                    completions.push_back(
                        [done = std::move(r.done), data = std::move(r.data)]() mutable { done(std::move(data), 0); });
                    read_.reset();
                }
            } else {
                r.data.resize(old);
                if (n == 0) {
                    completions.push_back(
                        [done = std::move(r.done), data = std::move(r.data)]() mutable { done(std::move(data), 0); });
                    read_.reset();
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    int err = errno;
                    completions.push_back([done = std::move(r.done), err] { done({}, err); });
                    read_.reset();
                }
            }
        }
        while (!writes_.empty()) {
            auto& w = writes_.front();
            if (writeError_ == 0 && w.shutdownMarker) {
                if (::shutdown(fd_, SHUT_WR) != 0) writeError_ = errno;
            } else if (writeError_ == 0 && w.written < w.data.size()) {
                if (!(ev & (POLLOUT | POLLERR | POLLHUP))) break;
                ssize_t n =
                    ::send(fd_, w.data.data() + w.written, w.data.size() - w.written, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    w.written += static_cast<std::size_t>(n);
                    if (w.written < w.data.size()) break;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    break;
                } else {
                    writeError_ = n < 0 ? errno : EPIPE;
                }
            }
            int err = writeError_;
            if (w.done) completions.push_back([done = std::move(w.done), err] { done(err); });
            writes_.pop_front();
        }
        lock.unlock();
        flush();
    }
    flush();
    if (owns_ && fd_ >= 0) ::close(fd_);
    if (onStopped_) post_(std::move(onStopped_));
}

}  // namespace velko::platform::ne::detail
