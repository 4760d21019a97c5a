#pragma once
// The user's running desktop applications, in the place of the platform's workspace: each with
// its process, identifier, whether it is an ordinary windowed application, its name and where it
// is installed.
//
// Linux backend: the installed desktop entries (XDG application folders) matched against the
// executables of the user's own processes in /proc; an application is the topmost process of
// an entry (its helper processes with the same executable are not listed again). A D-Bus
// activatable entry also matches its service's program; an interpreter's process (python3,
// node, an Electron runtime) matches by the script it runs, never by the interpreter alone.
// A program is known by the name its entry writes and by the name its symbolic links lead to
// (Debian's /usr/bin/gvim through /etc/alternatives/gvim to vim.gtk3); a process running under
// a name reached only through the links is the entry's only when it was started under a name
// the entry writes (its argv[0]): vim.gtk3 started as vim in a terminal is not GVim. An entry
// that starts its program through a launcher (sh -c "...", flatpak run) claims nothing.
// Which entry claims a program that several name: a shown entry before a hidden one across all
// folders (a hidden entry claims only what no shown entry does); among shown entries, or among
// hidden ones, an entry of a folder of higher priority first; within one folder the entry with
// the fewest arguments after the program (a terminal's own entry before its preferences or
// server entry), then the lower id. An entry with the id of one in a folder of higher priority
// is replaced by it wholly. A program run in a terminal (Terminal=true: nvim, htop) is no
// application: its process is part of the terminal's session.
// Its identifier is the desktop-entry id without ".desktop", or the identifier the caller's
// table maps the id to. An application is brought to the front by asking the X11 window manager
// to activate the windows the process owns (_NET_WM_PID). SimulatedWorkspace is set by tests.
#include <sys/stat.h>
#include <sys/types.h>

#include "velko/platform/Log.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    // In the order the workspace lists them (by pid on Linux). Safe to call from any thread.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // Brings the running application with this process id to the front, ahead of the other
    // applications. False when no running application has that pid; nothing happens then.
    // Never waits on a listing in progress nor reads the process table: the pid is looked up in
    // what the last listing found, so a caller on the user interface's thread is not held up by
    // a process whose /proc files block.
    virtual bool activate(pid_t pid) = 0;
};

// Asks the X11 window manager on `display` (empty: $DISPLAY) to activate the top-level windows
// whose _NET_WM_PID is `pid`, the most recently listed one last so that it ends up in front.
// False when there is no display or no such window.
bool activateX11Windows(pid_t pid, const std::string& display = {});

// The folders of $PATH, in order.
std::vector<std::string> pathFolders();

// How a program named in an entry is found: the folders searched for a name without a folder
// (as the desktop searches PATH), and who is told of each file looked at on the way (every
// folder's candidate and every link of the chain that leads to the program), before it is read.
struct ProgramSearch {
    std::vector<std::string> folders = pathFolders();
    std::function<void(const std::string&)> lookingAt = nullptr;
};

// One parsed desktop entry.
struct DesktopEntry {
    std::string id;  // "org.gnome.Terminal.desktop"
    std::string path;
    std::optional<std::string> name;
    // File names its program has as written (TryExec, Exec, an activatable entry's service), never
    // an interpreter's: a process running under one of them is the entry's.
    std::vector<std::string> executables;
    // File names reached only by following the symbolic links of a written program (vim.gtk3 for
    // gvim): a process running under one is the entry's only when its argv[0] names one of
    // `executables`.
    std::vector<std::string> resolvedExecutables;
    // What an interpreter runs for it: a script's path as written and resolved, or the file
    // name of a script given without a folder.
    std::vector<std::string> scripts;
    // Exec's arguments after the program, field codes (%F, %U, ...) not counted.
    int arguments = 0;
    bool noDisplay = false;
    bool dbusActivatable = false;  // started from its D-Bus service file, whose program counts too
};
// The [Desktop Entry] group of one file; nullopt for anything that is not an application with
// windows of its own (a link, an entry deleted with Hidden=true, a program run in a terminal),
// an entry whose Exec runs a launcher (a shell's -c text, flatpak, snap, xdg-open: the program it
// starts is not its own) or names no program (an interpreter without a script names none).
std::optional<DesktopEntry> parseDesktopEntry(const std::string& id, const std::string& path, const std::string& text,
                                              const ProgramSearch& search = {});
// Script interpreters and runtimes (python3.11, node, electron25, ...), whose processes are
// told apart by the script they run.
bool isInterpreter(std::string_view name);

class LinuxWorkspace final : public Workspace {
public:
    struct Options {
        // Folders searched for desktop entries, highest priority first; empty: the XDG folders.
        // The D-Bus service files of activatable entries are looked up in dbus-1/services
        // beside each of them, in the same order, as the session bus looks them up in the XDG
        // data folders (the first file for a name wins).
        std::vector<std::string> applicationFolders;
        // Desktop-entry id to the identifier reported for it.
        std::map<std::string, std::string> identifiers;
        std::string procRoot = "/proc";
        // Brings a process's windows to the front; absent: activateX11Windows on $DISPLAY.
        std::function<bool(pid_t)> raiseWindows = nullptr;
        // Folders searched, in order, for a program an entry names without a folder; empty: $PATH.
        std::vector<std::string> programSearchPath = {};
        // Names read from the application folders and their subfolders in one listing, at most;
        // the rest of a larger tree is left unread, counted and logged once.
        std::size_t maxNamesPerListing = 20000;
    };
    explicit LinuxWorkspace(Options options);
    std::vector<RunningApplication> runningApplications() const override;
    bool activate(pid_t pid) override;

    static std::vector<std::string> xdgApplicationFolders();

    // How the application folders were read: the folders listed and the names read by the last
    // listing (each folder once, however many links lead to it), and how many listings in all
    // reached the bound of Options::maxNamesPerListing.
    struct ListingCounts {
        std::uint64_t folders = 0;
        std::uint64_t names = 0;
        std::uint64_t cutListings = 0;
        bool operator==(const ListingCounts&) const = default;
    };
    ListingCounts listingCounts() const;

private:
    // What identifies one version of a file; absent when there is no file.
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0;  // nanoseconds
        long long changed = 0;   // nanoseconds
        bool operator==(const FileStamp&) const = default;
    };
    using Stamps = std::map<std::string, std::optional<FileStamp>>;
    using EntryStamps = std::vector<std::pair<std::string, std::optional<FileStamp>>>;  // as listed
    static std::optional<FileStamp> stampOf(const struct stat* st);
    static std::optional<FileStamp> stampOf(const std::string& path);
    static std::optional<FileStamp> linkStampOf(const std::string& path);

    const std::vector<DesktopEntry>& entries() const;

    Options options_;
    std::vector<std::string> serviceFolders_;  // dbus-1/services beside each application folder
    mutable std::mutex mutex_;                 // held for a whole listing
    // What the last listing found, under a lock of its own that is never held across a read.
    mutable std::mutex lastMutex_;
    mutable std::vector<RunningApplication> last_;
    mutable bool loaded_ = false;
    mutable std::vector<DesktopEntry> entries_;
    // As they were when last loaded: every entry file, every service file looked at, and every
    // file looked at while finding programs (the links themselves, not what they point to, so
    // that an alternative switched to another program is seen).
    mutable EntryStamps entryStamps_;
    mutable Stamps serviceStamps_;
    mutable Stamps programStamps_;
    mutable ListingCounts counts_;
    mutable bool cutLogged_ = false;
    platform::log::Logger log_{"com.velko.security", "workspace"};
};

class SimulatedWorkspace final : public Workspace {
public:
    void set(std::vector<RunningApplication> apps);
    std::vector<RunningApplication> runningApplications() const override;
    // Records the pid when an application set has it.
    bool activate(pid_t pid) override;
    std::vector<pid_t> activated() const;

private:
    mutable std::mutex mutex_;
    std::vector<RunningApplication> apps_;
    std::vector<pid_t> activated_;
};

}  // namespace velko::platform::workspace
