#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "velko/platform/SystemService.hpp"

namespace velko::platform::systemservice {

namespace {
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string describe(int r, const char* what) { return std::string(what) + ": " + std::strerror(-r); }

Result connect(const std::string& address, Bus& out) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    out.reset(bus);
    if (r < 0) return CallError{CallError::Kind::unavailable, describe(r, "The system bus cannot be reached")};
    return Reply{};
}
}  // namespace

Result Client::call(const char* method, const std::string& argument, bool interactive,
                    std::chrono::milliseconds timeout) const {
    Bus bus;
    if (auto r = connect(address_, bus); std::holds_alternative<CallError>(r)) return r;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, busName, objectPath, interfaceName, method);
    Message call(raw);
    if (r >= 0) r = sd_bus_message_append(call.get(), "s", argument.c_str());
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(call.get(), interactive ? 1 : 0);
    if (r < 0) return CallError{CallError::Kind::unavailable, describe(r, "The request could not be made")};

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    r = sd_bus_call(bus.get(), call.get(), static_cast<uint64_t>(timeout.count()) * 1000, &error, &answer);
    Message reply(answer);
    if (r < 0) {
        CallError failure{CallError::Kind::unavailable,
                          error.message ? error.message : describe(r, "The Velko system service did not answer")};
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED)) {
            failure.kind = CallError::Kind::needsInteraction;
        } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
                   sd_bus_error_has_name(&error, SD_BUS_ERROR_AUTH_FAILED)) {
            failure.kind = CallError::Kind::refused;
        } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                   sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            failure.message = "The Velko system service is not running (" + failure.message + ")";
        }
        sd_bus_error_free(&error);
        return failure;
    }
    const char* domain = nullptr;
    int64_t code = 0;
    const char* description = nullptr;
    const char* payload = nullptr;
    r = sd_bus_message_read(reply.get(), "sxss", &domain, &code, &description, &payload);
    if (r < 0) return CallError{CallError::Kind::unavailable, "The Velko system service answered in an unknown form"};
    Reply out{domain, static_cast<long>(code), description, json::Json::object()};
    if (payload && *payload) {
        auto parsed = json::parse(payload, json::Limits{4 * 1024 * 1024, 32});
        if (!parsed)
            return CallError{CallError::Kind::unavailable, "The Velko system service answered in an unknown form"};
        out.payload = std::move(*parsed);
    }
    return out;
}

}  // namespace velko::platform::systemservice
