// The kernel channel's frame cutting and message decoding, as a client meets them from outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velko/platform/EsChannel.hpp"

namespace es = velko::platform::es;
namespace json = velko::platform::json;

namespace {

void decode(const json::Json& value) {
    if (auto it = value.find("message"); it != value.end()) {
        if (auto spec = es::messageSpecFromJson(*it)) {
            es::OwnedMessage materialised(*spec);
            (void)spec->targetPaths();
            // What we encode we must read back as the same kind of event.
            auto again = es::messageSpecFromJson(es::messageSpecToJson(*spec));
            if (!again || again->type != spec->type) std::abort();
        }
    }
    (void)es::handledReportFromJson(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    es::ChannelFrameBuffer buffer;
    // Fed in two pieces, so a frame split across reads is cut as one.
    const std::size_t half = size / 2;
    buffer.append(data, half);
    for (int round = 0; round < 2; ++round) {
        while (auto body = buffer.next()) {
            if (auto value = json::parse(*body, json::Limits{es::kMaxChannelFrame, 32}); value && value->is_object()) {
                decode(*value);
            }
        }
        if (round == 0) buffer.append(data + half, size - half);
    }
    // The whole input as one bare message object too.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = json::parse(text, json::Limits{es::kMaxChannelFrame, 32}); value && value->is_object()) {
        json::Json wrapped{{"message", *value}};
        decode(wrapped);
    }
    return 0;
}
