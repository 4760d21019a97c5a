#pragma once
// The user's running desktop applications, in the place of the platform's workspace: each with
// its process, identifier, whether it is an ordinary windowed application, its name and where it
// is installed.
//
// Linux backend: the installed desktop entries (XDG application folders) matched against the
// executables of the user's own processes in /proc; an application is the topmost process of
// an entry (its helper processes with the same executable are not listed again). Its identifier
// is the desktop-entry id without ".desktop", or the identifier the caller's table maps the id
// to. SimulatedWorkspace is set by tests.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::workspace {

enum class ActivationPolicy { regular, accessory, prohibited };

struct RunningApplication {
    pid_t pid = 0;
    std::optional<std::string> bundleIdentifier;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundlePath;  // the desktop entry's file
    bool operator==(const RunningApplication&) const = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // In the order the workspace lists them (by pid on Linux).
    virtual std::vector<RunningApplication> runningApplications() const = 0;
};

// One parsed desktop entry.
struct DesktopEntry {
    std::string id;  // "org.gnome.Terminal.desktop"
    std::string path;
    std::optional<std::string> name;
    std::vector<std::string> executables;  // file names a process of it can have
    bool noDisplay = false;
};
// The [Desktop Entry] group of one file; nullopt for anything that is not a shown application.
std::optional<DesktopEntry> parseDesktopEntry(const std::string& id, const std::string& path, const std::string& text);

class LinuxWorkspace final : public Workspace {
public:
    struct Options {
        // Folders searched for desktop entries, highest priority first; empty: the XDG folders.
        std::vector<std::string> applicationFolders;
        // Desktop-entry id to the identifier reported for it.
        std::map<std::string, std::string> identifiers;
        std::string procRoot = "/proc";
    };
    explicit LinuxWorkspace(Options options);
    std::vector<RunningApplication> runningApplications() const override;

    static std::vector<std::string> xdgApplicationFolders();

private:
    const std::vector<DesktopEntry>& entries() const;

    Options options_;
    mutable std::mutex mutex_;
    mutable std::vector<DesktopEntry> entries_;
    mutable std::map<std::string, long long> folderStamps_;  // change times when last loaded
};

class SimulatedWorkspace final : public Workspace {
public:
    void set(std::vector<RunningApplication> apps);
    std::vector<RunningApplication> runningApplications() const override;

private:
    mutable std::mutex mutex_;
    std::vector<RunningApplication> apps_;
};

}  // namespace velko::platform::workspace
