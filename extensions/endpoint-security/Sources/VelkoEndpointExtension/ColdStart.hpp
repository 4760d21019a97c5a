#pragma once
// The start-up scan: the exec observer sees only processes that start after it, so this lists
// every running process, recognises agents among them by executable path and arguments (most
// agent command-line tools are scripts that an interpreter runs, found by their arguments) and
// registers them in the process tracker. It also finds the product's own running programs for the
// file guard.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KernelPolicyEngine.hpp"
#include "ProcessTracker.hpp"

namespace velko::endpoint::ColdStart {

// Where a scan reads the process table; tests substitute their own.
struct ProcessSource {
    std::function<std::vector<std::int32_t>()> listPIDs;
    // The executable's path, nothing when it cannot be read.
    std::function<std::optional<std::string>(std::int32_t)> path;
    // The argument vector, argument 0 included; empty when it cannot be read. A source without
    // this function gives no arguments.
    std::function<std::vector<std::string>(std::int32_t)> arguments;
    // Whether the running image of the pid is one of the product's own programs (path and file).
    std::function<bool(std::int32_t, const std::string&)> isVelkoExecutable;
    // The live process table; the product's installed programs looked up with `installedFile`
    // (this namespace's file at a path, unless a test hands in its own).
    static ProcessSource system(std::optional<ExecutableFileFacts> (*installedFile)(const char*,
                                                                                    std::size_t) = installedFileFacts);
};

// Every pid of the process table, in the order the system lists them.
std::vector<std::int32_t> listPIDs();

// Registers every running agent process (by the name, path and interpreter-argument rules; no
// code-signing data is read); returns how many.
int enumerate(ProcessTracker& processTracker, const ProcessSource& source = ProcessSource::system());

// The pids whose running executable is one of the product's own.
std::set<std::int32_t> velkoPIDs(const ProcessSource& source = ProcessSource::system());

}  // namespace velko::endpoint::ColdStart
