#include "Shell/SafeDiagLog.hpp"

#include "velko/platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velko::agent {

namespace {
// mkdir -p with mode 0700 for every directory it creates; errors are left to the open that follows.
void createDirectories(const std::string& dir) {
    if (dir.empty()) return;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            // Keep going: a later component may still be creatable; the open decides.
        }
    }
}

using Descriptor = platform::posix::UniqueFd;
}  // namespace

bool SafeDiagLog::append(std::string_view line, std::string_view pathView) {
    const std::string path(pathView);
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        createDirectories(path.substr(0, slash));
    }
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::getuid() || st.st_nlink != 1) return false;

    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velko::agent
