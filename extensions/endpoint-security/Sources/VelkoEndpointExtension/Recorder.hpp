#pragma once
// The endpoint-security notification client that records what watched agent processes do. It
// subscribes to nine process and file events for every process, lets the kernel drop noisy
// system paths and the extension's own events, keeps only the events of processes the tracker
// holds, runs them through the cheap filters in a fixed order (closes without a change, per-type
// counters, noisy paths, write coalescing, the read filter) and pushes one encoded record per
// surviving event into the ring.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "EndpointClient.hpp"
#include "Buffer.hpp"
#include "EventSerializer.hpp"
#include "KernelNoiseMutes.hpp"
#include "ProcessTracker.hpp"
#include "V1ReadFilter.hpp"
#include "WriteCoalescer.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

// The name of the user at the console, or nothing; called for every record.
using ConsoleUserSource = std::function<std::optional<std::string>()>;

// Account names by uid for the records. A lookup in the user database costs from microseconds to
// a round trip to a user-database service (a uid without an entry is the slowest case), far too
// much for every event, so answers (absent ones included) are kept for 30 seconds on the
// monotonic clock. Thread-safe.
class UserNameCache {
public:
    static constexpr std::uint64_t refreshNanos = 30'000'000'000ULL;
    static constexpr std::size_t maxEntries = 256;

    explicit UserNameCache(const platform::clock::Clock& clock) : clock_(clock) {}
    std::optional<std::string> name(uid_t uid);

private:
    struct Entry {
        std::optional<std::string> name;
        std::uint64_t fetchedAt = 0;
    };
    const platform::clock::Clock& clock_;
    std::mutex lock_;
    std::map<uid_t, Entry> entries_;
};

// Fills the parts of a record that come from the message and its process alone: pid, parent,
// uid, user names, tokens, times and the process identity (no arguments, no hash).
void fillRecordFromMessage(ESEventPayload& record, const platform::es::es_message_t& message,
                           const ConsoleUserSource& consoleUser, UserNameCache& userNames,
                           platform::clock::WallTime now);

class Recorder final : private EndpointClient {
public:
    static constexpr std::array<platform::es::es_event_type_t, 9> subscribedEvents = {
        platform::es::ES_EVENT_TYPE_NOTIFY_EXEC,   platform::es::ES_EVENT_TYPE_NOTIFY_FORK,
        platform::es::ES_EVENT_TYPE_NOTIFY_EXIT,   platform::es::ES_EVENT_TYPE_NOTIFY_OPEN,
        platform::es::ES_EVENT_TYPE_NOTIFY_WRITE,  platform::es::ES_EVENT_TYPE_NOTIFY_CLOSE,
        platform::es::ES_EVENT_TYPE_NOTIFY_RENAME, platform::es::ES_EVENT_TYPE_NOTIFY_UNLINK,
        platform::es::ES_EVENT_TYPE_NOTIFY_CREATE,
    };
    // Events muted in the kernel under the noise prefixes.
    static constexpr std::array<platform::es::es_event_type_t, 6> noisePrefixMuteEvents = {
        platform::es::ES_EVENT_TYPE_NOTIFY_OPEN,   platform::es::ES_EVENT_TYPE_NOTIFY_WRITE,
        platform::es::ES_EVENT_TYPE_NOTIFY_CLOSE,  platform::es::ES_EVENT_TYPE_NOTIFY_CREATE,
        platform::es::ES_EVENT_TYPE_NOTIFY_RENAME, platform::es::ES_EVENT_TYPE_NOTIFY_UNLINK,
    };

    // Creates, subscribes and mutes the client. Nothing when the framework refuses the client or
    // the subscription. `tracker` and `ring` must outlive the Recorder. The clock gives record
    // times and the raw monotonic readings of the coalescer and the read filter.
    static std::unique_ptr<Recorder> create(ProcessTracker& tracker, Buffer& ring, ConsoleUserSource consoleUser,
                                            const platform::clock::Clock& clock = platform::clock::systemClock(),
                                            platform::es::EsApi& api = platform::es::processEsApi());
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Called when a process joins the watched tree; watching is the tracker's alone, so this only
    // logs a process that the tracker does not hold yet.
    void watch(const platform::es::audit_token_t& token);

    // The heartbeat's event_counts.
    EventCountMap eventCountsSnapshot() const;

    using EndpointClient::client;

    // The read filter's gate, driven by the control path and the socket client.
    void applyV1ReadFilter(const V1ReadFilterControl& control);
    void rejectV1ReadFilter(const V1ReadFilterFrameDecoder::Error& error);
    void disarmV1ReadFilterUnauthenticated();
    void disarmV1ReadFilterOnDisconnect();
    V1ReadFilterGateReport v1ReadFilterReport() const;

    static std::string_view eventTypeName(platform::es::es_event_type_t type);
    // The path the noisy-path filter tests, or nothing for events without one.
    static std::optional<std::string> filePath(const platform::es::es_message_t& message);

    // The client's handler for one message. Public so that benchmarks can drive it without the
    // kernel's delivery thread; in the product only the client calls it, one message at a time.
    void handleMessageBody(const platform::es::es_message_t& message);

private:
    Recorder(ProcessTracker& tracker, Buffer& ring, ConsoleUserSource consoleUser,
             const platform::clock::Clock& clock, platform::es::EsApi& api);
    // After the subscription: target and noise-prefix path mutes, and this process muted.
    void enableMuting(platform::es::es_client_t* client);
    void count(const std::string& name);

    // The handler's stages, in order; an admit stage that answers false ends the message there.
    struct Pass;
    void noteExit(Pass& pass);
    bool admitWatched(const Pass& pass);
    bool admitClose(Pass& pass);
    bool admitPath(Pass& pass);
    bool admitWrite(Pass& pass);
    std::string platformOf(const ProcessKey& key) const;
    bool admitRead(Pass& pass);
    bool readGateArmed() const;
    void buildRecord(Pass& pass, ESEventPayload& record);
    void emit(const ESEventPayload& record);
    // The per-kind parts of a record.
    void buildOpen(ESEventPayload& record, const Pass& pass);
    void buildClose(ESEventPayload& record, const Pass& pass);
    void buildCreate(ESEventPayload& record, const Pass& pass);
    void buildRename(ESEventPayload& record, const Pass& pass);
    void buildUnlink(ESEventPayload& record, const Pass& pass);
    void buildExec(ESEventPayload& record, const Pass& pass);
    void buildFork(ESEventPayload& record, const Pass& pass);

    platform::log::Logger log_{"com.velko.security.extension", "recorder"};
    ProcessTracker& tracker_;
    Buffer& ring_;
    ConsoleUserSource consoleUser_;
    const platform::clock::Clock& clock_;
    UserNameCache userNames_{clock_};

    mutable std::mutex countsLock_;
    EventCountMap eventCounts_;
    mutable std::mutex unwatchedLock_;
    std::uint64_t unwatchedDropped_ = 0;
    mutable std::mutex v1ReadLock_;
    V1ReadFilterState v1Read_;
    WriteCoalescer writeCoalescer_;
};

// Path muting over the Recorder's client, for the noise muter. Shares the client; never deletes it.
class RecorderPathMuting final : public KernelPathMuting {
public:
    explicit RecorderPathMuting(platform::es::es_client_t* client) : client_(client) {}
    bool mutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) override;
    bool unmutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) override;
    std::optional<std::vector<KernelMuteReadbackEntry>> targetPrefixReadback() override;

private:
    platform::es::es_client_t* client_;
};

// Used when there is no Recorder client: every mute fails and nothing can be read back.
class UnavailablePathMuting final : public KernelPathMuting {
public:
    bool mutePrefix(const std::string&, std::span<const NoiseMuteEvent>) override { return false; }
    bool unmutePrefix(const std::string&, std::span<const NoiseMuteEvent>) override { return false; }
    std::optional<std::vector<KernelMuteReadbackEntry>> targetPrefixReadback() override { return std::nullopt; }
};

}  // namespace velko::endpoint
