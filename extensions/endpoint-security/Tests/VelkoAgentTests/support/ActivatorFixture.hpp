#pragma once
// A simulated network-extension system in a temporary folder, with the control file, the
// teardown sentinel and the diagnostic files of both activators beside it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shell/FilterActivator.hpp"
#include "Shell/ProxyActivator.hpp"
#include "support/AgentTestSupport.hpp"
#include "velko/platform/Log.hpp"

namespace velko::agent::testing {

struct ActivatorFixture {
    TempDir dir;
    std::shared_ptr<platform::neconfig::SimulatedNESystem> system =
        std::make_shared<platform::neconfig::SimulatedNESystem>(dir / "os/ne-preferences.json");
    // The activators' completions run on the preferences' queues and use the activators, which
    // the application keeps for good. Here the preferences end first (the destructor), which runs
    // what is still due while the activators are there.
    std::unique_ptr<platform::neconfig::NetworkExtensionPreferences> ownedPreferences =
        std::make_unique<platform::neconfig::NetworkExtensionPreferences>(system);
    platform::neconfig::NetworkExtensionPreferences& preferences = *ownedPreferences;
    TeardownFlag teardown;
    NEControlContext control{dir / "ne-control", dir / "ne-teardown", FileTrust{::geteuid()}, &teardown,
                             &platform::clock::systemClock()};
    ProxyActivator proxy{preferences, control, dir / "logs"};
    FilterActivator filter{preferences, control, dir / "logs"};

    ActivatorFixture() = default;
    ~ActivatorFixture() { ownedPreferences.reset(); }
    ActivatorFixture(const ActivatorFixture&) = delete;
    ActivatorFixture& operator=(const ActivatorFixture&) = delete;

    void writeControl(const std::string& action, std::chrono::seconds age = std::chrono::seconds(0)) {
        const std::string tmp = dir / "ne-control.tmp";
        writeFile(tmp, "{\"action\":\"" + action + "\"}", 0644);
        setMtime(tmp, std::chrono::system_clock::now() - age);
        std::filesystem::rename(tmp, control.controlPath);
    }

    // The message part of every line of one diagnostic file.
    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        const std::string text = readFile(path);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            const auto tag = line.find("] ");
            out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
            start = end + 1;
        }
        return out;
    }
    std::vector<std::string> proxyLines() const { return lines(proxy.diagPath()); }
    std::vector<std::string> filterLines() const { return lines(filter.diagPath()); }

    // Waits (safety net only) until a diagnostic file holds a line equal to `message`.
    static bool waitForLine(const std::string& path, const std::string& message) {
        for (int i = 0; i < 6000; ++i) {
            for (const auto& l : lines(path)) {
                if (l == message) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Waits (safety net only) until the unified log holds `message`. An activator writes its
    // diagnostic line and its log line one after the other on the preferences' queue, so a test
    // that waited for the one must wait for the other too.
    static bool waitForLog(const platform::log::CaptureSink& sink, const std::string& message) {
        for (int i = 0; i < 6000; ++i) {
            if (sink.contains(message)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool waitProxy(const std::string& message) const { return waitForLine(proxy.diagPath(), message); }
    bool waitFilter(const std::string& message) const { return waitForLine(filter.diagPath(), message); }

    std::vector<platform::neconfig::ProxyRecord> savedProxies() const { return system->savedProxies(); }
    std::optional<platform::neconfig::FilterRecord> savedFilter() const { return system->savedFilter(); }
};

}  // namespace velko::agent::testing
