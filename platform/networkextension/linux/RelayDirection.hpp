#pragma once
// One direction of a relay through this process: bytes from one connected socket to another, held
// in a buffer of this process (copying) or in a pipe (splicing: the kernel moves the pages), with
// the end passed on as a half-close. Non-blocking: each step moves what it can at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko::platform::ne::linuxnet::relay {

// Bytes from `from` to `to`; `head` goes first.
struct Direction {
    int from, to;
    bool splicing;
    std::vector<std::uint8_t> head;
    std::size_t headAt = 0;
    std::vector<std::uint8_t> buf;
    std::size_t start = 0, end = 0;
    int pipe[2] = {-1, -1};
    std::size_t inPipe = 0, pipeSize = 0;
    bool eof = false, shut = false;

    std::size_t bufSize = 0;  // the buffer is made at the first read: a silent flow holds none

    // The pipe, like the buffer, is made when the source first has bytes: a silent way holds no
    // descriptor. Where none can be made, the way copies.
    Direction(int f, int t, bool s, std::size_t size) : from(f), to(t), splicing(s), bufSize(size) {}
    bool makePipe() {
        if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe[0] = pipe[1] = -1;
            return false;
        }
        const int got = ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(bufSize));
        pipeSize = got > 0 ? static_cast<std::size_t>(got) : 65536;
        return true;
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() {
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }
    bool pending() const { return headAt < head.size() || start < end || inPipe > 0; }
    // The source is read again only once all that was read from it has gone on, so that a wait
    // asks for its bytes only when they can be taken: a pipe with bytes in it may have no room
    // left although it holds fewer than its size (each piece takes one of its slots), and a wait
    // on a readable source while the other socket takes nothing would return at once, again and
    // again.
    bool roomToRead() const { return !pending(); }
};

inline bool retry(int err) { return err == EAGAIN || err == EINTR; }

// One step of one direction; 0 or the errno that ends the relay. *moved when a byte moved.
inline int step(Direction& d, bool* moved) {
    if (d.headAt < d.head.size()) {
        const ssize_t n = ::send(d.to, d.head.data() + d.headAt, d.head.size() - d.headAt, MSG_NOSIGNAL);
        if (n < 0) return retry(errno) ? 0 : errno;
        d.headAt += static_cast<std::size_t>(n);
        *moved = true;
        if (d.headAt < d.head.size()) return 0;
    }
    if (d.start < d.end) {
        const ssize_t n = ::send(d.to, d.buf.data() + d.start, d.end - d.start, MSG_NOSIGNAL);
        if (n < 0) return retry(errno) ? 0 : errno;
        d.start += static_cast<std::size_t>(n);
        *moved = true;
    }
    if (d.inPipe > 0) {
        const ssize_t n = ::splice(d.pipe[0], nullptr, d.to, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0) return retry(errno) ? 0 : errno;
        d.inPipe -= static_cast<std::size_t>(n);
        *moved = true;
    }
    if (d.roomToRead() && !d.eof && d.splicing && d.pipe[0] < 0) {
        // A look first: a silent way (most held flows) is given no pipe.
        std::uint8_t probe;
        const ssize_t n = ::recv(d.from, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) return retry(errno) ? 0 : errno;
        if (n > 0 && !d.makePipe()) d.splicing = false;  // no descriptor for it: copied instead
    }
    if (d.roomToRead() && !d.eof) {
        ssize_t n;
        if (d.splicing && d.pipe[0] >= 0) {
            n = ::splice(d.from, nullptr, d.pipe[1], nullptr, d.pipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            if (d.buf.empty()) {
                // A look first: a silent way (most held flows) is given no buffer.
                std::uint8_t probe;
                n = ::recv(d.from, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) {
                    d.buf.resize(d.bufSize);
                    n = ::recv(d.from, d.buf.data(), d.buf.size(), 0);
                }
            } else {
                n = ::recv(d.from, d.buf.data(), d.buf.size(), 0);
            }
        }
        if (n < 0) return retry(errno) ? 0 : errno;
        if (n == 0) {
            d.eof = true;
        } else if (d.splicing && d.pipe[0] >= 0) {
            d.inPipe += static_cast<std::size_t>(n);
        } else {
            d.start = 0;
            d.end = static_cast<std::size_t>(n);
        }
        *moved = true;
    }
    if (d.eof && !d.pending() && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
    }
    return 0;
}

}  // namespace velko::platform::ne::linuxnet::relay
