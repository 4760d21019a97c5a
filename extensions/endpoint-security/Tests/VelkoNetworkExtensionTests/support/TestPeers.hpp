#pragma once
// Small peers for the network extension's tests: a daemon event socket that records frames, and
// a loopback relay listener that records the handshake and answers as told.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velko::network::test {

class FrameDaemon {
public:
    explicit FrameDaemon(std::string path, bool reading = true);
    ~FrameDaemon();
    // Waits (generous deadline) until at least n frames arrived; returns them.
    std::vector<std::string> waitFrames(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(10));
    std::vector<std::string> frames();
    int connections();
    bool waitConnections(int n, std::chrono::seconds deadline = std::chrono::seconds(10));
    void setReading(bool reading);
    void closeClients();

private:
    void acceptLoop();
    void serve(int fd);
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> frames_;
    std::vector<int> clients_;
    int connections_ = 0;
    bool reading_;
    std::thread acceptThread_;
    std::vector<std::thread> threads_;
};

// One relay connection as the daemon saw it.
struct RelayConnection {
    std::string handshake;  // the JSON body
    std::uint32_t declaredLength = 0;
    std::string received;   // bytes after the handshake, until the client's end
};

class RelayListener {
public:
    // answer(received-so-far-at-end) -> bytes to send back after the client half-closes; or, with
    // echo, everything is echoed as it arrives and the end follows the client's end.
    // closeMidUpload: reads the handshake and the first bytes after it, then closes.
    // answerAfterRelease: as answerAfterClientEnd, but reads nothing after the handshake until
    // release() is called, so that the relay's writes to it back up.
    // answerAtOnce: sends the answer right after the handshake, then reads to the client's end.
    enum class Mode { echo, closeAfterHandshake, answerAfterClientEnd, closeMidUpload, answerAfterRelease, answerAtOnce };
    explicit RelayListener(Mode mode, std::string answer = {});
    ~RelayListener();
    std::uint16_t port() const { return port_; }
    // Connections that carried a handshake (probes that only connect are counted apart).
    int probes();
    std::vector<RelayConnection> waitConnections(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(10));
    void stop();
    void release();

private:
    void acceptLoop();
    void serve(int fd);
    Mode mode_;
    bool released_ = false;
    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RelayConnection> done_;
    int probes_ = 0;
    std::thread acceptThread_;
    std::vector<std::thread> threads_;
};

// A TCP listener of another user (nobody) in a child process, at a numeric address ("127.0.0.2",
// "::1") and port. Needs root to change user; available() says whether it can run here. Reports
// the number of bytes each connection carried once the connection ends.
class ForeignListener {
public:
    static constexpr uid_t kUid = 65534;
    static bool available();
    ForeignListener(const std::string& address, std::uint16_t port);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    // Whether the child is listening (false: it could not bind).
    bool listening() const { return listening_; }
    // Bytes of each ended connection, waiting (generous deadline) until n have ended.
    std::vector<std::size_t> waitConnections(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(10));

private:
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    pid_t child_ = -1;
    int pipe_ = -1;
    bool listening_ = false;
    std::string pending_;
    std::vector<std::size_t> ended_;
};

}  // namespace velko::network::test
