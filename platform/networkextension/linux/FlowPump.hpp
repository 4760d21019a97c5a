#pragma once
// The content filter's flows as the kernel hooks report them (FlowHooks.hpp), turned into the
// layer's filter flows and verdict calls. A flow is offered to the provider when it is opened;
// when the provider asks to peek, the bytes the kernel copied from the flow's first segments are
// shown to it once the peek size is reached, the flow falls quiet (the application waits for an
// answer), or it ends, as FilterSession does for the simulated system. Nothing here holds or
// delays the flow itself: the kernel has sent those bytes already, and every verdict is taken as
// "allow".
//
// Not thread-safe: one thread (the hooks' reader) drives it, with its own clock readings.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne::linuxnet {

struct OpenedFlow {
    std::uint64_t cookie = 0;  // the socket's: identifies the flow in later calls
    pid_t pid = 0;
    std::uint32_t pidVersion = 0;
    int family = 0;                      // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> addr{};  // destination, network order (IPv4 in the first four)
    std::uint16_t port = 0;
    bool tcp = true;   // else UDP
    bool peek = false;  // the kernel copies the flow's first outbound bytes
};

// The destination as text; an IPv4-mapped IPv6 address as the IPv4 address it maps.
std::string addressText(int family, const std::array<std::uint8_t, 16>& addr);

class FlowPump {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        // A peeked flow that sends nothing more for this long is shown what it sent.
        std::chrono::milliseconds quiet{20};
        // A peeked flow that sends nothing at all for this long is taken as finished sending.
        std::chrono::milliseconds idle{std::chrono::seconds(30)};
        // Peeked flows waiting for their bytes; beyond, the oldest is decided on what it has.
        std::size_t maxPending = 16384;
    };

    // `forget` tells the kernel to stop copying a flow's bytes.
    FlowPump(std::shared_ptr<FilterDataProvider> provider, Options options,
             std::function<void(std::uint64_t cookie)> forget);
    ~FlowPump();

    void opened(const OpenedFlow& flow, Clock::time_point now);
    void data(std::uint64_t cookie, std::size_t offset, ByteView bytes, Clock::time_point now);
    // The flow finished sending, or (lostAt) its bytes from that offset on could not be handed
    // over: it is decided on what came before, or reported by address when nothing did.
    void ended(std::uint64_t cookie, std::optional<std::size_t> lostAt = std::nullopt);
    // Decides the flows whose quiet or idle time has passed.
    void tick(Clock::time_point now);
    // When tick has something to do next.
    std::optional<Clock::time_point> nextDeadline() const;
    std::size_t pending() const { return pending_.size(); }

private:
    struct Peeked;
    void finish(std::uint64_t cookie);

    std::shared_ptr<FilterDataProvider> provider_;
    Options options_;
    std::function<void(std::uint64_t)> forget_;
    std::map<std::uint64_t, std::unique_ptr<Peeked>> pending_;
    std::uint64_t serial_ = 0;
};

}  // namespace velko::platform::ne::linuxnet
