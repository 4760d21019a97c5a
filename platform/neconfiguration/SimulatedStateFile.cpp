#include "velko/platform/SimulatedStateFile.hpp"

#include "velko/platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velko::platform::simos {

namespace {

constexpr std::size_t maxStateBytes = 4 * 1024 * 1024;

void createDirectories(const std::string& dir) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string partial = dir.substr(0, pos);
        if (!partial.empty()) (void)::mkdir(partial.c_str(), 0700);
    }
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<json::Json> readDocument(const std::string& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return json::Json::object();  // nothing saved yet
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > maxStateBytes) return std::nullopt;
    }
    auto parsed = json::parse(bytes, json::Limits{maxStateBytes, 32});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

bool writeDocument(const std::string& path, const json::Json& document) {
    std::string tmp = path + ".XXXXXX";
    posix::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    const std::string bytes = document.dump(2) + "\n";
    std::size_t done = 0;
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Holds the exclusive lock for its lifetime.
class Lock {
public:
    explicit Lock(const std::string& path) {
        createDirectories(parentOf(path));
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

StateFile::StateFile(std::string path) : path_(std::move(path)) {}

bool StateFile::update(const std::function<bool(json::Json&)>& change) const {
    Lock lock(path_);
    if (!lock.held()) return false;
    std::optional<json::Json> document = readDocument(path_);
    if (!document) return false;
    if (!change(*document)) return true;
    return writeDocument(path_, *document);
}

std::optional<json::Json> StateFile::read() const {
    Lock lock(path_);
    return readDocument(path_);
}

}  // namespace velko::platform::simos
