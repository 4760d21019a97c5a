#pragma once
// The composition root of the approval side, one per process: it creates the store, the presence
// key, the hello builder, the notification centre adapter, the socket client, the notifier with
// its muting wrapper and the coordinator, routes the client's events and the notification answers
// to the coordinator, clears approval notifications left by an earlier run before the first
// connection, and runs the coordinator's housekeeping every 5 s. It holds no approval logic.
//
// Main thread only, except the client's delivery, which copies each event onto the main queue.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Approval/ApprovalClient.hpp"
#include "Approval/ApprovalCoordinator.hpp"
#include "Approval/ApprovalModel.hpp"
#include "Approval/ApprovalNotifier.hpp"
#include "Approval/PresenceKey.hpp"
#include "velko/platform/HardwareKeyStore.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Notifications.hpp"
#include "velko/platform/PresencePrompt.hpp"

namespace velko::agent {

class ApprovalController : public std::enable_shared_from_this<ApprovalController> {
public:
    // What the platform provides. The installed program passes the TPM store, the presence
    // dialog, the session bus's notification server (nothing when there is no session bus), the
    // record file of delivered approval notifications and its version.
    struct Platform {
        std::shared_ptr<platform::dispatch::MainQueue> main;
        std::shared_ptr<platform::presence::HardwareKeyStore> keyStore;
        std::shared_ptr<platform::presence::PresencePrompt> prompt;
        std::shared_ptr<platform::notifications::NotificationServer> notificationServer;
        std::optional<std::string> notificationRecord;
        std::string shortVersion;  // empty: "dev"
        std::uint32_t requiredServerUID = 0;
        // Replaces the Unix connector (tests).
        std::shared_ptr<ApprovalConnector> connector;

        // What the installed program runs with: the TPM key store reached through `tcti`, the
        // given presence prompt, the session bus's notification server when a session bus is
        // connected (needs the Qt application), the record file when given, the daemon served
        // by root.
        static Platform installed(std::shared_ptr<platform::dispatch::MainQueue> main,
                                  std::shared_ptr<platform::presence::PresencePrompt> prompt, std::string tcti,
                                  std::optional<std::string> notificationRecord, std::string shortVersion);
        // "$XDG_RUNTIME_DIR/velko-approval-notifications.json"; nothing without that folder.
        static std::optional<std::string> defaultNotificationRecord(
            const std::map<std::string, std::string>& environment);
    };

    static constexpr double kHousekeepingInterval = 5.0;

    // Builds everything; starts and connects nothing.
    static std::shared_ptr<ApprovalController> make(std::string endpoint, Platform platform);
    // Ends the presence prompt first, so that threads waiting for a dialog the ended main queue
    // will not show come back; then ends the client's thread and waits for signing in progress.
    ~ApprovalController();

    // Sweeps approval notifications of an earlier run, then connects. Once, on the main thread.
    void start();

    ApprovalStore& store() { return *store_; }
    const std::shared_ptr<ApprovalCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<SystemApprovalNotificationCenter>& notifications() const { return notifications_; }
    const std::shared_ptr<MutableApprovalNotifier>& banners() const { return banners_; }
    const std::shared_ptr<ApprovalNotifier>& core() const { return core_; }
    const std::shared_ptr<ApprovalClient>& client() const { return client_; }
    const std::shared_ptr<ApprovalHelloBuilder>& hello() const { return hello_; }

    // The notification answers, as the adapter delivers them.
    void route(const ApprovalNotificationIntent& intent);

private:
    explicit ApprovalController(Platform platform);
    void connect();
    void scheduleTick();
    void routeEvent(const ApprovalClientEvent& event);

    // Signing and enrolment run on threads of their own; they are counted, so that the end can wait
    // for them.
    struct SigningThreads;

    Platform platform_;
    std::shared_ptr<SigningThreads> signing_;
    std::unique_ptr<ApprovalStore> store_;
    std::shared_ptr<SecureEnclavePresenceKey> presence_;
    std::shared_ptr<ApprovalHelloBuilder> hello_;
    std::shared_ptr<SystemApprovalNotificationCenter> notifications_;
    std::shared_ptr<ApprovalClient> client_;
    std::shared_ptr<ApprovalNotifier> core_;
    std::shared_ptr<MutableApprovalNotifier> banners_;
    std::shared_ptr<ApprovalCoordinator> coordinator_;
    bool ticking_ = false;
};

}  // namespace velko::agent
