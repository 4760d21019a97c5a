// link-streamer: drives the endpoint extension's real socket client from standard input, so that
// tests and the local run can watch records, heartbeats and control frames cross the link.
//
//   link-streamer --socket-path-file F [--secret-file F] [--peer-uid N] [--spool F | --no-spool]
//                 [--spool-max BYTES] [--write-stall SECONDS]
//
// Commands, one per line; each is answered by one line on standard output:
//   push TEXT                 push one record (TEXT as it is)
//   burst N PAD [FIRST]       push N records {"type":"test","seq":FIRST+i,"pad":"x..."} (PAD x's)
//   heartbeat TEXT            replace the pending heartbeat
//   stats                     one JSON object: link state, ring, spool and loss counters
//   controls                  the control frames received so far, as a JSON array of hex strings
//   quit                      end the process
// The client's own log lines go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SocketClient.hpp"
#include "velko/platform/Crypto.hpp"

using velko::endpoint::Frame;
using velko::endpoint::OverflowSpool;
using velko::endpoint::SocketClient;

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "link-streamer: %s\n", why);
    std::fprintf(stderr,
                 "usage: link-streamer --socket-path-file F [--secret-file F] [--peer-uid N] "
                 "[--spool F | --no-spool] [--spool-max BYTES] [--write-stall SECONDS]\n");
    ::_exit(2);
}

Frame bytes(const std::string& s) { return Frame(s.begin(), s.end()); }

struct Counters {
    std::mutex lock;
    long reconnects = 0;
    long disconnects = 0;
    std::vector<std::string> controls;  // hex
};

}  // namespace

int main(int argc, char** argv) {
    SocketClient::Settings settings;
    settings.socketConfigPath.clear();
    settings.authSecretPath = "/nonexistent/es-auth-secret";
    std::string spoolPath;
    bool noSpool = false;
    long long spoolMax = OverflowSpool::kSystemMaxBytes;
    double writeStall = 5.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--socket-path-file")
            settings.socketConfigPath = value();
        else if (arg == "--secret-file")
            settings.authSecretPath = value();
        else if (arg == "--peer-uid")
            settings.requiredPeerUid = static_cast<uid_t>(std::stoul(value()));
        else if (arg == "--spool")
            spoolPath = value();
        else if (arg == "--no-spool")
            noSpool = true;
        else if (arg == "--spool-max")
            spoolMax = std::stoll(value());
        else if (arg == "--write-stall")
            writeStall = std::stod(value());
        else
            usage(("unknown option " + arg).c_str());
    }
    if (settings.socketConfigPath.empty()) usage("--socket-path-file is required");

    std::shared_ptr<OverflowSpool> spool;
    if (!noSpool && !spoolPath.empty()) {
        auto created = OverflowSpool::create(spoolPath, spoolMax);
        if (!created) usage(("cannot create the spool: " + created.error().describe()).c_str());
        spool = created.value();
    } else if (!noSpool) {
        usage("give --spool F or --no-spool");
    }

    auto client = std::make_shared<SocketClient>(spool, writeStall, settings);
    auto counters = std::make_shared<Counters>();
    client->onReconnect = [counters] {
        std::lock_guard lock(counters->lock);
        ++counters->reconnects;
    };
    client->onDisconnect = [counters] {
        std::lock_guard lock(counters->lock);
        ++counters->disconnects;
    };
    client->onControlFrame = [counters](const Frame& frame) {
        std::lock_guard lock(counters->lock);
        counters->controls.push_back(velko::platform::crypto::hexLower(frame));
    };
    client->connect();

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string cmd = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (cmd == "push") {
            client->buffer().push(bytes(rest));
            std::cout << "ok" << std::endl;
        } else if (cmd == "burst") {
            long n = 0, pad = 0, first = 0;
            if (std::sscanf(rest.c_str(), "%ld %ld %ld", &n, &pad, &first) < 2) {
                std::cout << "error: burst N PAD [FIRST]" << std::endl;
                continue;
            }
            const std::string padding(static_cast<std::size_t>(pad), 'x');
            for (long i = 0; i < n; ++i) {
                client->buffer().push(
                    bytes("{\"type\":\"test\",\"seq\":" + std::to_string(first + i) + ",\"pad\":\"" + padding + "\"}"));
            }
            std::cout << "ok pushed " << n << std::endl;
        } else if (cmd == "heartbeat") {
            client->replacePendingHeartbeat(bytes(rest));
            std::cout << "ok" << std::endl;
        } else if (cmd == "stats") {
            const auto loss = client->deliveryLoss();
            std::lock_guard lock(counters->lock);
            std::cout << "{\"connected\":" << (client->isConnected() ? "true" : "false")
                      << ",\"ring\":" << client->buffer().count() << ",\"spool_depth\":" << (spool ? spool->depth() : 0)
                      << ",\"pending_heartbeat\":" << (client->hasPendingHeartbeat() ? "true" : "false")
                      << ",\"ring_dropped\":" << loss.ringDropped << ",\"spool_refused\":" << loss.spoolRefused
                      << ",\"spool_failed\":" << loss.spoolFailed
                      << ",\"spool_discarded_bytes\":" << loss.spoolDiscardedBytes
                      << ",\"oversize_frames_dropped\":" << client->oversizeDropped()
                      << ",\"reconnects\":" << counters->reconnects << ",\"disconnects\":" << counters->disconnects
                      << ",\"control_frames\":" << counters->controls.size() << "}" << std::endl;
        } else if (cmd == "controls") {
            std::lock_guard lock(counters->lock);
            std::cout << "[";
            for (std::size_t i = 0; i < counters->controls.size(); ++i)
                std::cout << (i ? "," : "") << '"' << counters->controls[i] << '"';
            std::cout << "]" << std::endl;
        } else if (cmd == "quit") {
            break;
        } else {
            std::cout << "error: unknown command " << cmd << std::endl;
        }
    }
    std::cout.flush();
    // The socket thread never ends; leave without running destructors under it.
    ::_exit(0);
}
