// velko-approval-agent: the approval side of VelkoAgent (the real ApprovalController with its
// client, presence key, coordinator, notifier and notification adapter) without the views, for
// the end-to-end test. Test equipment, not part of the product.
//
// It reports what the store holds as JSON lines on standard output, and its presence prompt is
// a line protocol: each prompt is written as {"event":"prompt",...} and answered by one line on
// standard input, {"secret":"..."} or {"cancel":true}.
//
//   velko-approval-agent --endpoint PATH --tcti CONF [--record FILE]
#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalController.hpp"
#include "App/QtMainQueue.hpp"

using namespace velko;
using nlohmann::json;

namespace {

std::mutex outMutex;

void emit(json line) {
    std::lock_guard lock(outMutex);
    std::cout << line.dump() << std::endl;
}

// The presence prompt of this tool: asks on standard output, reads the answer on standard input.
class LinePresencePrompt final : public platform::presence::PresencePrompt {
public:
    std::optional<std::string> ask(const Request& request) override {
        std::lock_guard lock(mutex_);
        if (ended_) return std::nullopt;
        emit({{"event", "prompt"},
              {"purpose", request.purpose == Purpose::choose ? "choose" : "confirm"},
              {"reason", request.reason},
              {"retry", request.retry},
              {"tries_left", request.triesLeft ? json(*request.triesLeft) : json()}});
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        auto answer = json::parse(line, nullptr, false);
        if (!answer.is_object() || !answer.contains("secret") || !answer["secret"].is_string()) return std::nullopt;
        return answer["secret"].get<std::string>();
    }

    // A prompt already waiting for its line keeps waiting: standard input closes when the test
    // ends.
    void end() override { ended_ = true; }

private:
    std::mutex mutex_;
    std::atomic<bool> ended_ = false;
};

json storeState(agent::ApprovalStore& store) {
    json items = json::array();
    for (const auto& i : store.items.get()) items.push_back(i.id);
    const auto& c = store.connection.get();
    return {{"event", "store"},
            {"connected", c.isConnected()},
            {"reason", c.reason()},
            {"items", items},
            {"can_allow", store.canAllow.get()},
            {"deny_only_reason", store.denyOnlyReason.get() ? json(*store.denyOnlyReason.get()) : json()},
            {"notice", store.notice.get() ? json(*store.notice.get()) : json()},
            {"busy", store.busy.get()},
            {"detail", store.detail.get() ? json(store.detail.get()->id) : json()}};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string endpoint, tcti = platform::presence::TPMKeyStore::kDefaultTCTI;
    std::optional<std::string> record;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--endpoint") endpoint = argv[i + 1];
        else if (a == "--tcti") tcti = argv[i + 1];
        else if (a == "--record") record = argv[i + 1];
    }
    if (endpoint.empty()) {
        std::fprintf(stderr, "usage: velko-approval-agent --endpoint PATH --tcti CONF [--record FILE]\n");
        return 2;
    }

    auto controller = agent::ApprovalController::make(
        endpoint, agent::ApprovalController::Platform::installed(std::make_shared<agent::QtMainQueue>(),
                                                                 std::make_shared<LinePresencePrompt>(), tcti, record,
                                                                 "e2e"));
    auto& store = controller->store();
    std::string last;
    auto subscription = store.subscribe([&] {
        auto state = storeState(store);
        const std::string text = state.dump();
        if (text == last) return;
        last = text;
        emit(state);
    });
    controller->coordinator()->onOpenPopover = [] { emit({{"event", "open_surface"}}); };
    controller->start();
    emit({{"event", "ready"}, {"notifications", controller->notifications() != nullptr}});
    return app.exec();
}
