#pragma once
// The desktop's outside programs, behind interfaces so that tests hand in a simulation:
//  - UrlOpener: opens a web address in the user's default browser (the desktop's URL opener,
//    xdg-open), without waiting for it.
//  - AdminRunner: runs one command with administrator rights after the desktop's
//    authentication prompt (pkexec), and waits for it.
//  - rootOwnedProblem(): the check made before a tool is run as root: the tool and every folder
//    above it must belong to root and be writable by nobody else, so that no user process (an
//    agent, say) can have planted or replaced what the user is about to run with their password.
// Commands are run from an argument vector with execve (never through a shell).
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::desktop {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the opener could not be started; what the browser then does is not known.
    virtual bool open(const std::string& url) = 0;
};

class XdgUrlOpener final : public UrlOpener {
public:
    explicit XdgUrlOpener(std::string program = "xdg-open");
    bool open(const std::string& url) override;

private:
    std::string program_;
};

class RecordingUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        opened.push_back(url);
        return succeed;
    }
    std::vector<std::string> opened;
    bool succeed = true;
};

struct AdminResult {
    bool ok = false;
    std::string error;  // why not, in one sentence, when !ok
};

class AdminRunner {
public:
    virtual ~AdminRunner() = default;
    virtual AdminResult run(const std::vector<std::string>& argv) = 0;
};

class PkexecAdminRunner final : public AdminRunner {
public:
    explicit PkexecAdminRunner(std::string pkexec = "/usr/bin/pkexec");
    // pkexec's own statuses: 126 the prompt was dismissed or the user is not authorised, 127
    // pkexec could not run the command; any other non-zero status is the command's.
    AdminResult run(const std::vector<std::string>& argv) override;

private:
    std::string pkexec_;
};

class RecordingAdminRunner final : public AdminRunner {
public:
    AdminResult run(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        return result;
    }
    std::vector<std::vector<std::string>> runs;
    AdminResult result{true, {}};
};

// Nothing when `path` names a regular file that, like every folder above it (after resolving
// symbolic links, and the folders of the link itself), belongs to root and is writable by neither
// group nor others; otherwise a sentence saying what is wrong.
std::optional<std::string> rootOwnedProblem(const std::string& path);

}  // namespace velko::platform::desktop
