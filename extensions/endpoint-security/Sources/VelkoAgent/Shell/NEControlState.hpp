#pragma once
// The panic-button control file ("/etc/velko/ne-control") and the teardown sentinel
// ("/etc/velko/ne-teardown"): the verdict on the control file, and the process-wide flag that
// records a handled teardown.
//
// Both files are written by root-owned tools. They are only believed when they are regular files
// owned by the trusted owner (root), not writable by group or others, with one link; anything else
// counts as absent (and is logged once per change), so that a process of the user cannot switch
// the network side off or tear it down by dropping a file there.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velko/platform/Clock.hpp"

namespace velko::agent {

using WallTime = platform::clock::WallTime;

// Who may own the two files. The product trusts root only; tests name their own user.
struct FileTrust {
    uid_t owner = 0;
};

// A flag that goes from false to true once; every access takes its lock.
class TeardownFlag {
public:
    bool seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void markSeen() {
        std::lock_guard lock(mutex_);
        seen_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool seen_ = false;
};

struct NEControlState {
    struct Verdict {
        enum class Case { enabled, disabled };
        Case kind;
        std::string reason;

        static Verdict enabled(std::string reason) { return {Case::enabled, std::move(reason)}; }
        static Verdict disabled(std::string reason) { return {Case::disabled, std::move(reason)}; }
        bool isDisabled() const { return kind == Case::disabled; }
        // enabled(reason: "...") / disabled(reason: "...")
        std::string describe() const;
        bool operator==(const Verdict&) const = default;
    };

    static constexpr double disablePeriodSeconds = 86'400;
    static constexpr double implausibleAgeSeconds = 3.1536e7;
    static constexpr std::string_view controlPath = "/etc/velko/ne-control";
    static constexpr std::string_view teardownPath = "/etc/velko/ne-teardown";

    // The text under "action" of a JSON object; nothing otherwise.
    static std::optional<std::string> action(std::string_view bytes);
    static Verdict evaluate(const std::optional<std::string>& action, std::optional<WallTime> mtime, WallTime now);
    // Reads the file at `path` (when trusted) and evaluates it.
    static Verdict verdict(const std::string& path, WallTime now, FileTrust trust = {});

    // The contents and modification time of a trusted file; nothing when the file is missing,
    // unreadable, larger than 64 KiB or not trusted.
    struct TrustedFile {
        std::string contents;
        WallTime mtime;
    };
    static std::optional<TrustedFile> readTrusted(const std::string& path, FileTrust trust = {});
    // True when a trusted file is at `path` (its contents are not read).
    static bool trustedFileExists(const std::string& path, FileTrust trust = {});

    // The process-wide teardown flag.
    static TeardownFlag& teardown();
};

// Where the two files are, whom to trust, which flag and clock to use: the product's fixed
// values by default, temporary ones in tests.
struct NEControlContext {
    std::string controlPath{NEControlState::controlPath};
    std::string teardownPath{NEControlState::teardownPath};
    FileTrust trust{};
    TeardownFlag* teardown = &NEControlState::teardown();
    const platform::clock::Clock* clock = &platform::clock::systemClock();

    NEControlState::Verdict verdict() const { return NEControlState::verdict(controlPath, clock->wallNow(), trust); }
    bool teardownRequested() const { return NEControlState::trustedFileExists(teardownPath, trust); }
};

}  // namespace velko::agent
