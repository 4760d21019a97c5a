#include "velko/platform/Desktop.hpp"

#include <cerrno>
#include <climits>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velko::platform::desktop {
namespace {

// Starts argv[0] (looked up in PATH when it holds no slash); returns the child's pid or -1.
pid_t spawn(const std::vector<std::string>& argv, bool detachOutput) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (detachOutput) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::optional<std::string> checkOne(const std::string& path, bool mustBeFile) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return path + " cannot be read (" + std::strerror(errno) + ")";
    if (S_ISLNK(st.st_mode)) return std::nullopt;  // its target is checked on its own
    if (st.st_uid != 0) return path + " does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by users other than root";
    if (mustBeFile && !S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (!mustBeFile && !S_ISDIR(st.st_mode)) return path + " is not a folder";
    return std::nullopt;
}

// The path and every folder above it, up to "/".
std::optional<std::string> checkChain(const std::string& path) {
    if (auto p = checkOne(path, true)) return p;
    std::string dir = path;
    while (true) {
        const auto slash = dir.find_last_of('/');
        if (slash == std::string::npos) break;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (auto p = checkOne(dir, false)) return p;
        if (dir == "/") break;
    }
    return std::nullopt;
}

}  // namespace

XdgUrlOpener::XdgUrlOpener(std::string program) : program_(std::move(program)) {}

bool XdgUrlOpener::open(const std::string& url) {
    const pid_t pid = spawn({program_, url}, true);
    if (pid < 0) return false;
    // Reaped on a thread of its own so that the opener never leaves a zombie or blocks the caller.
    std::thread([pid] { waitFor(pid); }).detach();
    return true;
}

PkexecAdminRunner::PkexecAdminRunner(std::string pkexec) : pkexec_(std::move(pkexec)) {}

AdminResult PkexecAdminRunner::run(const std::vector<std::string>& argv) {
    std::vector<std::string> full{pkexec_};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = spawn(full, false);
    if (pid < 0) return {false, "The authentication prompt (" + pkexec_ + ") could not be started"};
    const int status = waitFor(pid);
    if (status < 0) return {false, "Lost track of the authentication prompt"};
    if (WIFSIGNALED(status)) return {false, "The command was ended by signal " + std::to_string(WTERMSIG(status))};
    const int code = WEXITSTATUS(status);
    if (code == 0) return {true, {}};
    if (code == 126) return {false, "Authentication was cancelled or not granted"};
    if (code == 127) return {false, "The command could not be run"};
    return {false, "The command failed with status " + std::to_string(code)};
}

std::optional<std::string> rootOwnedProblem(const std::string& path) {
    if (path.empty() || path.front() != '/') return "The tool's path is not absolute";
    if (auto p = checkChain(path)) return p;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return path + " cannot be resolved (" + std::strerror(errno) + ")";
    if (resolved != path) return checkChain(resolved);
    return std::nullopt;
}

}  // namespace velko::platform::desktop
