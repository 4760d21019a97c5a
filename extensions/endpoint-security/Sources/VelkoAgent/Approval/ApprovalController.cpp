#include "Approval/ApprovalController.hpp"

#include <QDBusConnection>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "velko/platform/DBusNotificationServer.hpp"

namespace velko::agent {

namespace {

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

ApprovalController::Platform ApprovalController::Platform::installed(
    std::shared_ptr<platform::dispatch::MainQueue> main, std::shared_ptr<platform::presence::PresencePrompt> prompt,
    std::string tcti, std::optional<std::string> notificationRecord, std::string shortVersion) {
    Platform p;
    p.main = std::move(main);
    p.keyStore = std::make_shared<platform::presence::TPMKeyStore>(std::move(tcti));
    p.prompt = std::move(prompt);
    if (QDBusConnection::sessionBus().isConnected())
        p.notificationServer = std::make_shared<platform::notifications::DBusNotificationServer>();
    p.notificationRecord = std::move(notificationRecord);
    p.shortVersion = std::move(shortVersion);
    p.requiredServerUID = 0;
    return p;
}

std::optional<std::string> ApprovalController::Platform::defaultNotificationRecord(
    const std::map<std::string, std::string>& environment) {
    const auto it = environment.find("XDG_RUNTIME_DIR");
    if (it == environment.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
    return it->second + "/velko-approval-notifications.json";
}

struct ApprovalController::SigningThreads {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    static void run(const std::shared_ptr<SigningThreads>& self, std::function<void()> work) {
        {
            std::lock_guard lock(self->mutex);
            ++self->running;
        }
        std::thread([self, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what the work holds goes before its end is counted
            std::lock_guard lock(self->mutex);
            if (--self->running == 0) self->idle.notify_all();
        }).detach();
    }
    void waitIdle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return running == 0; });
    }
};

ApprovalController::ApprovalController(Platform platform)
    : platform_(std::move(platform)), signing_(std::make_shared<SigningThreads>()) {}

ApprovalController::~ApprovalController() {
    // When the application ends, its main queue no longer shows dialogs: a thread waiting for the
    // presence prompt (one enrolling the key, or one signing an Allow) would wait for good.
    // Ending the prompt answers them with nothing. Then the client's thread ends, and enrolment
    // and signing are waited for, before anything they call goes away.
    if (platform_.prompt) platform_.prompt->end();
    if (client_) client_->stop();
    signing_->waitIdle();
}

std::shared_ptr<ApprovalController> ApprovalController::make(std::string endpoint, Platform platform) {
    std::shared_ptr<ApprovalController> self(new ApprovalController(std::move(platform)));
    auto& p = self->platform_;
    auto main = p.main;
    self->store_ = std::make_unique<ApprovalStore>();
    self->presence_ =
        std::make_shared<SecureEnclavePresenceKey>(std::make_shared<HardwarePresenceKeyBackend>(p.keyStore, p.prompt));
    self->hello_ = std::make_shared<ApprovalHelloBuilder>(
        self->presence_, "velkoagent/" + (p.shortVersion.empty() ? std::string("dev") : p.shortVersion));
    self->notifications_ = SystemApprovalNotificationCenter::make(p.notificationServer, main, p.notificationRecord);

    // The client's events reach the coordinator through this slot, one at a time on the main queue.
    std::weak_ptr<ApprovalController> weak = self;
    auto connector = p.connector ? p.connector : std::make_shared<UnixApprovalConnector>(p.requiredServerUID);
    auto hello = self->hello_;
    self->client_ = std::make_shared<ApprovalClient>(
        std::move(endpoint), connector, ApprovalBackoff{0.5, 30.0, 0.2, 0}, nullptr, [hello] { return hello->make(); },
        [weak, main](const ApprovalClientEvent& event) {
            main->async([weak, event] {
                if (auto controller = weak.lock()) controller->routeEvent(event);
            });
        });

    if (self->notifications_) {
        self->core_ = ApprovalNotifier::make(self->notifications_, ApprovalNotificationPlanner{6, 60.0, {}, {}, {}});
        self->banners_ = std::make_shared<MutableApprovalNotifier>(self->core_);
    }
    self->coordinator_ = ApprovalCoordinator::make(
        *self->store_, self->client_, self->banners_, self->presence_, self->hello_, approvalNow,
        [signing = self->signing_](std::function<void()> work) { SigningThreads::run(signing, std::move(work)); },
        [main](std::function<void()> work) { main->async(std::move(work)); },
        [main](double delay, std::function<void()> work) { main->asyncAfter(seconds(delay), std::move(work)); });
    std::weak_ptr<ApprovalClient> client = self->client_;
    self->coordinator_->onKeyEnrolled = [client] {
        if (auto c = client.lock()) c->reconnectNow();
    };
    if (self->notifications_) {
        self->notifications_->onIntent = [weak](const ApprovalNotificationIntent& intent) {
            if (auto controller = weak.lock()) controller->route(intent);
        };
    }
    return self;
}

void ApprovalController::routeEvent(const ApprovalClientEvent& event) {
    if (auto* f = std::get_if<ApprovalClientEvent::Frame>(&event.value))
        coordinator_->handle(f->frame);
    else if (auto* d = std::get_if<ApprovalClientEvent::Disconnected>(&event.value))
        coordinator_->disconnected(d->reason);
    else
        coordinator_->connected();
}

void ApprovalController::route(const ApprovalNotificationIntent& intent) {
    using Case = ApprovalNotificationIntent::Case;
    switch (intent.kind) {
        case Case::allow: coordinator_->allow(intent.id, true, std::nullopt); break;
        case Case::review: coordinator_->fetch(intent.id, ApprovalCoordinator::FetchPurpose::review()); break;
        case Case::deny:
            coordinator_->decide(intent.id, ApprovalWire::Action::deny,
                                 ApprovalDecideFrame{intent.id, ApprovalWire::Action::deny, std::nullopt, std::nullopt},
                                 std::nullopt);
            break;
        case Case::denyWithGuidance: coordinator_->deny(intent.id, intent.text); break;
        case Case::openQueue:
            if (coordinator_->onOpenPopover) coordinator_->onOpenPopover();
            break;
    }
}

void ApprovalController::start() {
    if (!notifications_) {
        connect();
        return;
    }
    std::weak_ptr<ApprovalController> weak = weak_from_this();
    auto main = platform_.main;
    notifications_->sweepDeliveredApprovals([weak, main] {
        main->async([weak] {
            if (auto controller = weak.lock()) controller->connect();
        });
    });
}

void ApprovalController::connect() {
    client_->start();
    coordinator_->refreshDeliverable();
    if (!ticking_) {
        ticking_ = true;
        scheduleTick();
    }
}

void ApprovalController::scheduleTick() {
    std::weak_ptr<ApprovalController> weak = weak_from_this();
    platform_.main->asyncAfter(seconds(kHousekeepingInterval), [weak] {
        auto controller = weak.lock();
        if (!controller) return;
        controller->coordinator_->tick();
        controller->scheduleTick();
    });
}

}  // namespace velko::agent
