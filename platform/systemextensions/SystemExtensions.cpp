#include "velko/platform/SystemExtensions.hpp"

#include <chrono>
#include <future>

namespace velko::platform::sysext {

using json::Json;

DeliveryQueue deliverOn(dispatch::MainQueue& queue) {
    return [&queue](std::function<void()> work) { queue.async(std::move(work)); };
}

DeliveryQueue deliverOn(dispatch::SerialQueue& queue) {
    return [&queue](std::function<void()> work) { queue.async(std::move(work)); };
}

std::shared_ptr<Request> Request::activationRequest(std::string identifier, DeliveryQueue queue) {
    return std::shared_ptr<Request>(new Request(Kind::activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<Request> Request::deactivationRequest(std::string identifier, DeliveryQueue queue) {
    return std::shared_ptr<Request>(new Request(Kind::deactivation, std::move(identifier), std::move(queue)));
}

namespace {

const char* kindKey(Request::Kind kind) { return kind == Request::Kind::activation ? "activate" : "deactivate"; }

std::string text(const Json& j, std::string_view key) { return std::string(json::stringAt(j, key).value_or("")); }

std::optional<ExtensionProperties> installedIn(const Json& doc, const std::string& id) {
    auto installed = doc.find("installed");
    if (installed == doc.end() || !installed->is_object()) return std::nullopt;
    auto it = installed->find(id);
    if (it == installed->end() || !it->is_object()) return std::nullopt;
    return ExtensionProperties{id, text(*it, "bundleVersion"), text(*it, "bundleShortVersion")};
}

// Runs one delegate call on the request's queue, when the delegate still exists.
void deliver(const std::shared_ptr<Request>& request, std::function<void(RequestDelegate&)> call) {
    request->queue()([request, call = std::move(call)] {
        if (auto delegate = request->delegate()) call(*delegate);
    });
}

void fail(const std::shared_ptr<Request>& request, Error error) {
    deliver(request, [request, error = std::move(error)](RequestDelegate& d) { d.requestDidFail(*request, error); });
}

}  // namespace

SimulatedExtensionManager::SimulatedExtensionManager(std::map<std::string, ExtensionProperties> bundled,
                                                     std::string statePath)
    : bundled_(std::move(bundled)), state_(std::move(statePath)) {}

SimulatedExtensionManager::~SimulatedExtensionManager() = default;

void SimulatedExtensionManager::submitRequest(std::shared_ptr<Request> request) {
    worker_.async([this, request] { process(request); });
}

std::optional<ExtensionProperties> SimulatedExtensionManager::installed(const std::string& identifier) const {
    return installedIn(state_.read().value_or(Json::object()), identifier);
}

void SimulatedExtensionManager::setInstalled(const ExtensionProperties& p) {
    state_.update([&](Json& doc) {
        doc["installed"][p.bundleIdentifier] = Json{{"bundleVersion", p.bundleVersion}, {"bundleShortVersion", p.bundleShortVersion}};
        return true;
    });
}

void SimulatedExtensionManager::script(Request::Kind kind, const std::string& identifier, const std::string& result,
                                       std::optional<Error> error) {
    state_.update([&](Json& doc) {
        Json entry{{"result", result}};
        if (error) {
            entry["domain"] = error->domain;
            entry["code"] = error->code;
            entry["description"] = error->localizedDescription;
        }
        doc["script"][kindKey(kind)][identifier] = entry;
        return true;
    });
}

void SimulatedExtensionManager::process(const std::shared_ptr<Request>& request) {
    const std::string& id = request->identifier();
    const std::optional<Json> state = state_.read();
    if (!state) {
        // Whether the extension is installed is not known: neither "not installed" nor done.
        fail(request, Error{errorDomain, unknownError, "The system extension state could not be read"});
        return;
    }
    const Json& doc = *state;
    Json scripted = Json::object();
    if (auto s = doc.find("script"); s != doc.end() && s->is_object()) {
        if (auto k = s->find(kindKey(request->kind())); k != s->end() && k->is_object()) {
            if (auto e = k->find(id); e != k->end() && e->is_object()) scripted = *e;
        }
    }
    const std::string result = text(scripted, "result");
    if (result == "needs_approval") {
        deliver(request, [request](RequestDelegate& d) { d.requestNeedsUserApproval(*request); });
        return;  // nobody approves in the simulation
    }
    if (result == "failed") {
        Error error{scripted.contains("domain") ? text(scripted, "domain") : std::string(errorDomain),
                    static_cast<long>(json::intAt(scripted, "code").value_or(1)), text(scripted, "description")};
        fail(request, std::move(error));
        return;
    }
    const RequestResult finished =
        result == "needs_reboot" ? RequestResult::willCompleteAfterReboot : RequestResult::completed;

    if (request->kind() == Request::Kind::deactivation) {
        bool removed = false;
        const bool written = state_.update([&](Json& d) {
            auto installed = d.find("installed");
            if (installed == d.end() || !installed->is_object() || !installed->contains(id)) return false;
            installed->erase(id);
            removed = true;
            return true;
        });
        if (!written) {
            fail(request, Error{errorDomain, unknownError, "The system extension state could not be written"});
            return;
        }
        if (!removed) {
            fail(request, Error{errorDomain, extensionNotFound, "The extension is not installed"});
            return;
        }
        deliver(request, [request, finished](RequestDelegate& d) { d.requestDidFinish(*request, finished); });
        return;
    }

    auto bundled = bundled_.find(id);
    if (bundled == bundled_.end()) {
        fail(request, Error{errorDomain, extensionNotFound, "No extension with this identifier is in the application"});
        return;
    }
    if (auto existing = installedIn(doc, id)) {
        // The replacement decision is the delegate's, asked on its queue.
        auto answer = std::make_shared<std::promise<ReplacementAction>>();
        auto future = answer->get_future();
        const ExtensionProperties incoming = bundled->second;
        request->queue()([request, answer, existing = *existing, incoming] {
            auto delegate = request->delegate();
            answer->set_value(delegate ? delegate->actionForReplacingExtension(*request, existing, incoming)
                                       : ReplacementAction::cancel);
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
            future.get() == ReplacementAction::cancel) {
            fail(request, Error{errorDomain, requestCanceled, "The request was canceled"});
            return;
        }
    }
    setInstalled(bundled->second);
    deliver(request, [request, finished](RequestDelegate& d) { d.requestDidFinish(*request, finished); });
}

}  // namespace velko::platform::sysext
