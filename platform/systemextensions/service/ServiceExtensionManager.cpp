#include "velko/platform/ServiceExtensionManager.hpp"

#include <chrono>
#include <future>

namespace velko::platform::sysext {

using json::Json;
using systemservice::CallError;
using systemservice::Client;
using systemservice::Reply;
namespace method = systemservice::method;

namespace {

void deliver(const std::shared_ptr<Request>& request, std::function<void(RequestDelegate&)> call) {
    request->queue()([request, call = std::move(call)] {
        if (auto delegate = request->delegate()) call(*delegate);
    });
}

void fail(const std::shared_ptr<Request>& request, Error error) {
    deliver(request, [request, error = std::move(error)](RequestDelegate& d) { d.requestDidFail(*request, error); });
}

void finish(const std::shared_ptr<Request>& request) {
    deliver(request, [request](RequestDelegate& d) { d.requestDidFinish(*request, RequestResult::completed); });
}

std::string text(const Json& j, std::string_view key) { return std::string(json::stringAt(j, key).value_or("")); }

}  // namespace

ServiceExtensionManager::ServiceExtensionManager(std::map<std::string, ExtensionProperties> bundled, Client client)
    : bundled_(std::move(bundled)), client_(std::move(client)) {}

ServiceExtensionManager::~ServiceExtensionManager() = default;

void ServiceExtensionManager::submitRequest(std::shared_ptr<Request> request) {
    worker_.async([this, request] { process(request); });
}

void ServiceExtensionManager::process(const std::shared_ptr<Request>& request) {
    if (request->kind() == Request::Kind::activation) {
        activate(request);
    } else {
        deactivate(request);
    }
}

std::optional<Reply> ServiceExtensionManager::authorisedCall(const std::shared_ptr<Request>& request,
                                                             const char* method, const std::string& argument,
                                                             bool& toldApproval) {
    auto result = client_.call(method, argument, false, Client::defaultTimeout);
    if (auto* e = std::get_if<CallError>(&result); e && e->kind == CallError::Kind::needsInteraction) {
        if (!toldApproval) {
            toldApproval = true;
            deliver(request, [request](RequestDelegate& d) { d.requestNeedsUserApproval(*request); });
        }
        result = client_.call(method, argument, true, Client::interactiveTimeout);
    }
    if (auto* e = std::get_if<CallError>(&result)) {
        switch (e->kind) {
            case CallError::Kind::unavailable: fail(request, Error{errorDomain, unknownError, e->message}); break;
            case CallError::Kind::needsInteraction:
            case CallError::Kind::refused:
                fail(request,
                     Error{errorDomain, authorizationRequired, "The request was not authorized: " + e->message});
                break;
        }
        return std::nullopt;
    }
    auto reply = std::get<Reply>(std::move(result));
    if (!reply.ok()) {
        fail(request, Error{reply.domain, reply.code, reply.description});
        return std::nullopt;
    }
    return reply;
}

void ServiceExtensionManager::activate(const std::shared_ptr<Request>& request) {
    const std::string& id = request->identifier();
    auto bundled = bundled_.find(id);
    if (bundled == bundled_.end()) {
        fail(request, Error{errorDomain, extensionNotFound, "No extension with this identifier is in the application"});
        return;
    }
    bool toldApproval = false;
    auto state = authorisedCall(request, method::extensionState, id, toldApproval);
    if (!state) return;

    bool replace = false;
    if (auto recorded = state->payload.find("installed"); recorded != state->payload.end() && recorded->is_object()) {
        const ExtensionProperties existing{id, text(*recorded, "bundleVersion"), text(*recorded, "bundleShortVersion")};
        // The replacement decision is the delegate's, asked on its queue.
        auto answer = std::make_shared<std::promise<ReplacementAction>>();
        auto future = answer->get_future();
        const ExtensionProperties incoming = bundled->second;
        request->queue()([request, answer, existing, incoming] {
            auto delegate = request->delegate();
            answer->set_value(delegate ? delegate->actionForReplacingExtension(*request, existing, incoming)
                                       : ReplacementAction::cancel);
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
            future.get() == ReplacementAction::cancel) {
            fail(request, Error{errorDomain, requestCanceled, "The request was canceled"});
            return;
        }
        replace = true;
    }
    const Json argument{{"identifier", id},
                        {"bundleVersion", bundled->second.bundleVersion},
                        {"bundleShortVersion", bundled->second.bundleShortVersion},
                        {"replace", replace}};
    if (authorisedCall(request, method::activateExtension, argument.dump(), toldApproval)) finish(request);
}

void ServiceExtensionManager::deactivate(const std::shared_ptr<Request>& request) {
    bool toldApproval = false;
    if (authorisedCall(request, method::deactivateExtension, request->identifier(), toldApproval)) finish(request);
}

}  // namespace velko::platform::sysext
