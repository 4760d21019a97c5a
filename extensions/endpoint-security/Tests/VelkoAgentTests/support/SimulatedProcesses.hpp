#pragma once
// A process table held in memory, for the scan's logic tests: each process has what the scan
// can read of it, and any field left empty reads as a failing system call.
#include "LocalAgents/LocalAgents.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velko::agent::testing {

struct SimulatedProcess {
    std::optional<ProcessTable::Source::Lineage> lineage;
    std::optional<std::string> path;
    std::vector<std::string> argv;
    std::optional<ProcessTable::Source::Usage> usage;
    std::optional<std::string> cwd;
};

class SimulatedProcesses final : public ProcessTable::Source {
public:
    std::map<std::int32_t, SimulatedProcess> processes;
    std::string home = "/home/me";
    // Listed but gone by the time anything else is read (exited mid-scan).
    std::vector<std::int32_t> vanished;
    mutable int argumentReads = 0;
    // Called with the pid at each argument read, on the scan's thread: a test can hold the read
    // there, as a read of /proc/PID/cmdline blocks while that process's memory map is locked.
    std::function<void(std::int32_t)> onArgumentRead;

    SimulatedProcess& add(std::int32_t pid, std::int32_t parent, double start, std::string path,
                          std::vector<std::string> argv = {}) {
        auto& p = processes[pid];
        p.lineage = Lineage{parent, start};
        p.path = std::move(path);
        p.argv = std::move(argv);
        p.usage = Usage{0, 4096};
        p.cwd = "/";
        return p;
    }

    std::vector<std::int32_t> allPIDs() const override {
        std::vector<std::int32_t> pids;
        for (const auto& [pid, _] : processes) pids.push_back(pid);
        pids.insert(pids.end(), vanished.begin(), vanished.end());
        return pids;
    }
    std::optional<Lineage> lineage(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? p->lineage : std::nullopt;
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? p->path : std::nullopt;
    }
    std::vector<std::string> arguments(std::int32_t pid) const override {
        ++argumentReads;
        if (onArgumentRead) onArgumentRead(pid);
        auto p = find(pid);
        return p ? p->argv : std::vector<std::string>{};
    }
    std::optional<Usage> usage(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? p->usage : std::nullopt;
    }
    std::optional<std::string> currentDirectory(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? p->cwd : std::nullopt;
    }
    std::string homeDirectory() const override { return home; }

private:
    const SimulatedProcess* find(std::int32_t pid) const {
        auto it = processes.find(pid);
        return it == processes.end() ? nullptr : &it->second;
    }
};

}  // namespace velko::agent::testing
