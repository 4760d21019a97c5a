// Test equipment: makes one request through the application's real backends (the privileged
// service on the system bus) and prints what the delegate or the completion hears, one line each:
//   request-driver activate|deactivate IDENTIFIER [cancel]
//   request-driver save-filter|remove-filter
// Exits when the request has its answer (or after 60 s, printing "no answer").
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "velko/platform/ServiceExtensionManager.hpp"
#include "velko/platform/ServiceNESystem.hpp"

using namespace velko::platform;
using namespace std::chrono_literals;

namespace {

struct Printer final : sysext::RequestDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    sysext::ReplacementAction answer = sysext::ReplacementAction::replace;

    void line(const std::string& text, bool last) {
        std::lock_guard lock(mutex);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        done = done || last;
        changed.notify_all();
    }
    void requestDidFinish(sysext::Request&, sysext::RequestResult r) override {
        line("finished " + std::to_string(static_cast<long>(r)), true);
    }
    void requestDidFail(sysext::Request&, const sysext::Error& e) override {
        line("failed " + e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription, true);
    }
    void requestNeedsUserApproval(sysext::Request&) override { line("needs user approval", false); }
    sysext::ReplacementAction actionForReplacingExtension(sysext::Request&, const sysext::ExtensionProperties& existing,
                                                          const sysext::ExtensionProperties& incoming) override {
        line("replace " + existing.bundleShortVersion + "/" + existing.bundleVersion + " -> " +
                 incoming.bundleShortVersion + "/" + incoming.bundleVersion,
             false);
        return answer;
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return done; });
    }
};

int configuration(const std::string& verb) {
    neconfig::NetworkExtensionPreferences preferences(std::make_shared<neconfig::ServiceNESystem>());
    auto filter = preferences.sharedFilterManager();
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    auto completion = [&](std::optional<neconfig::Error> e) {
        std::lock_guard lock(mutex);
        std::printf("%s\n",
                    e ? ("failed " + e->domain + " " + std::to_string(e->code) + " " + e->localizedDescription).c_str()
                      : "saved");
        std::fflush(stdout);
        done = true;
        changed.notify_all();
    };
    if (verb == "save-filter") {
        neconfig::FilterProviderConfiguration provider;
        provider.filterSockets = true;
        provider.organization = "Velko";
        filter->setProviderConfiguration(provider);
        filter->setLocalizedDescription("Velko");
        filter->setEnabled(true);
        filter->saveToPreferences(completion);
    } else {
        filter->removeFromPreferences(completion);
    }
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 60s, [&] { return done; })) std::printf("no answer\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string verb = argv[1];
    if (verb == "save-filter" || verb == "remove-filter") return configuration(verb);
    if (argc < 3) return 2;
    const std::string id = argv[2];
    dispatch::SerialQueue queue("com.velko.test.requests");
    auto printer = std::make_shared<Printer>();
    if (argc > 3 && std::string(argv[3]) == "cancel") printer->answer = sysext::ReplacementAction::cancel;
    const std::map<std::string, sysext::ExtensionProperties> bundled = {
        {"com.velko.security.extension", {"com.velko.security.extension", "1", "1.0"}},
        {"com.velko.security.ne-extension", {"com.velko.security.ne-extension", "1", "1.0"}}};
    sysext::ServiceExtensionManager manager(bundled);
    auto request = verb == "activate" ? sysext::Request::activationRequest(id, sysext::deliverOn(queue))
                                      : sysext::Request::deactivationRequest(id, sysext::deliverOn(queue));
    request->setDelegate(printer);
    manager.submitRequest(request);
    if (!printer->wait()) std::printf("no answer\n");
    return 0;
}
