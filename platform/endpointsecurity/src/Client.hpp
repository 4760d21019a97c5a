#pragma once
// One endpoint-security client: its subscription and mutes, its delivery thread and the
// authorisation answer it owes for the message in hand. Both kernels (in-process and external
// channel) feed messages through offer(); the client decides delivery with its own state.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es {

// The side that feeds a client, told when the client changes or goes away.
class Backend {
public:
    virtual ~Backend() = default;
    virtual void clientChanged(es_client_t&) {}
    virtual void clientDeleted(es_client_t&) {}
    // Whether the backend refuses this call now (it counts the refusal).
    virtual bool refuses(RefusableCall) { return false; }
    // Whether the backend cannot deliver some of these event types to this client (a subscription
    // to them fails). Called before the client's subscriptions change, and followed by
    // clientChanged when they did.
    virtual bool refusesSubscription(es_client_t&, const EventSet&) { return false; }
    // The kernel's mach time, against which an answer's lateness is judged.
    virtual std::uint64_t machAbsoluteTime() const { return mach_absolute_time(); }
    // es_clear_cache: forgets every cached answer (nothing to forget where nothing is cached).
    virtual void clearCache() {}
};

// The target paths of a delivered message (see es_mute_path_events for the rules).
std::vector<std::string> targetPathsOf(const es_message_t& message);
// Whether `mute` covers `path`: a prefix of it, or the path itself.
bool pathMatches(const MutedPath& mute, std::string_view path);

using HandledCallback = std::function<void(const HandledReport&)>;
// Hands a client's accepted answer to the kernel at once, while the handler still runs (the
// answer, as the report has it). False when the kernel already decided (our own deadline passed):
// the answer is then late.
using AnswerCallback = std::function<bool(const HandledReport&)>;

}  // namespace velko::platform::es

struct velko::platform::es::es_client_t : std::enable_shared_from_this<es_client_t> {
    es_client_t(std::uint64_t id, es_handler_block_t handler, std::weak_ptr<Backend> backend);
    ~es_client_t();
    es_client_t(const es_client_t&) = delete;
    es_client_t& operator=(const es_client_t&) = delete;

    void start();
    // Stops delivery; pending messages are reported as dropped. Safe from the handler itself.
    void shutdown();
    // es_delete_client: shutdown, then tells the backend.
    void deleteClient();
    // Keeps a backend alive as long as the client (the channel connection of this client).
    void keepAlive(std::shared_ptr<Backend> backend) { ownedBackend_ = std::move(backend); }

    std::uint64_t id() const { return id_; }

    // Offers one message. notSubscribed / muted: not queued, `done` is not called. delivered:
    // queued; `done` runs once after the handler returned (or with `dropped` when the client
    // went away first). `byTargetPath` (muted only): whether the target-path mutes alone mute
    // it, so that it is muted whatever process acts.
    HandledReport::Fate offer(std::unique_ptr<OwnedMessage> message, HandledCallback done,
                              AnswerCallback answered = {}, bool* byTargetPath = nullptr);
    // Offers notifications in their order, each as offer() without a callback would, and wakes
    // the client's thread once for all of them (a wake-up per message costs a context switch).
    void offerAll(std::vector<std::unique_ptr<OwnedMessage>>& messages);

    es_return_t subscribe(const es_event_type_t* events, std::uint32_t count);
    es_return_t unsubscribeAll();
    es_return_t muteProcess(const audit_token_t& token, const EventSet& events);
    es_return_t unmuteProcess(const audit_token_t& token);
    es_return_t mutePath(const char* path, es_mute_path_type_t type, const es_event_type_t* events, std::size_t count,
                         bool mute);
    es_return_t unmuteAllPaths(bool target);
    es_return_t invert(es_mute_inversion_type_t type);
    es_mute_inverted_return_t inverted(es_mute_inversion_type_t type) const;
    es_return_t readMutedPaths(es_muted_paths_t** out) const;
    es_respond_result_t respond(const es_message_t* message, bool flagsAnswer, es_auth_result_t result,
                                std::uint32_t flags, bool cache);
    es_clear_cache_result_t clearCache();

    ClientSnapshot snapshot() const;
    // Waits until nothing is queued or running. False on timeout.
    bool waitIdle(double timeoutSeconds);

private:
    struct Item {
        std::unique_ptr<OwnedMessage> message;
        HandledCallback done;
        AnswerCallback answered;
    };
    struct Pending {
        const es_message_t* message = nullptr;
        std::uint64_t authId = 0;
        std::uint64_t deadline = 0;
        bool isOpen = false;
        bool decided = false;
        HandledReport report;
        AnswerCallback answered;
    };

    void run();
    // offer()'s decision and queueing, with mu_ held.
    HandledReport::Fate admitLocked(std::unique_ptr<OwnedMessage>& message, HandledCallback& done,
                                    AnswerCallback& answered, bool* byTargetPath);
    bool refused(RefusableCall call) const;
    bool mutedLocked(const es_message_t& m) const;
    bool targetMutedLocked(const es_message_t& m) const;
    void changed();

    const std::uint64_t id_;
    const es_handler_block_t handler_;
    const std::weak_ptr<Backend> backend_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<Pending> pending_;
    // Recently handled messages, scribbled, kept allocated a while so a late read is garbage.
    std::deque<std::unique_ptr<OwnedMessage>> quarantine_;

    ClientSnapshot state_;
    std::uint64_t seqByType_[ES_EVENT_TYPE_LAST] = {};
    std::uint64_t globalSeq_ = 0;
    std::thread thread_;
    std::shared_ptr<es_client_t> selfWhileDetached_;
    std::shared_ptr<Backend> ownedBackend_;
};
