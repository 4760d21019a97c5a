#include "SoftwareTPM.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#ifndef VELKO_SWTPM
#define VELKO_SWTPM "swtpm"
#endif

namespace velko::platform::presence::testing {

SoftwareTPM::SoftwareTPM() {
    char tmpl[] = "/tmp/velko-swtpm-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) dir_ = d;
    if (!dir_.empty()) start();
}

SoftwareTPM::~SoftwareTPM() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool SoftwareTPM::start() {
    if (pid_ > 0) return ready_;
    const std::string sock = dir_ + "/tpm.sock";
    ::unlink(sock.c_str());
    ::unlink((sock + ".ctrl").c_str());
    std::vector<std::string> args = {VELKO_SWTPM,
                                     "socket",
                                     "--tpm2",
                                     "--tpmstate",
                                     "dir=" + dir_,
                                     "--server",
                                     "type=unixio,path=" + sock,
                                     "--ctrl",
                                     "type=unixio,path=" + sock + ".ctrl",
                                     "--flags",
                                     "not-need-init,startup-clear",
                                     "--log",
                                     "file=" + dir_ + "/swtpm.log"};
    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) return false;
    // A safety net only: swtpm makes its socket within milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::stat((sock + ".ctrl").c_str(), &st) == 0) {
            ready_ = true;
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int SoftwareTPM::tool(std::vector<std::string> args, std::string* output) const {
    if (args.empty()) return -1;
    args.insert(args.begin() + 1, {"-T", tcti()});
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) ::dup2(null, 2);
        ::close(out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (output) *output = text;
    return WEXITSTATUS(status);
}

std::optional<std::uint32_t> SoftwareTPM::property(const std::string& name) const {
    std::string text;
    for (const std::string group : {"properties-variable", "properties-fixed"}) {
        if (tool({"tpm2_getcap", group}, &text) != 0) continue;
        const auto at = text.find("\n" + name + ": ");
        if (at == std::string::npos) continue;
        return static_cast<std::uint32_t>(std::stoul(text.substr(at + name.size() + 3), nullptr, 0));
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> SoftwareTPM::persistentHandles() const {
    std::string text;
    if (tool({"tpm2_getcap", "handles-persistent"}, &text) != 0) return std::nullopt;
    // One "- 0x81000001" line per handle (nothing at all when there is none).
    std::vector<std::uint32_t> handles;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        handles.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at), nullptr, 16)));
    return handles;
}

void SoftwareTPM::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    ready_ = false;
}

}  // namespace velko::platform::presence::testing
