#include "Shell/StandardLog.hpp"

#include "velko/platform/Clock.hpp"

#include <unistd.h>

#include <string>

namespace velko::agent {

void StandardLog::write(std::string_view line) {
    std::string text = platform::clock::iso8601Millis(platform::clock::systemClock().wallNow());
    text += " VelkoAgent[" + std::to_string(::getpid()) + "] ";
    text += line;
    text += '\n';
    // One write, so lines of several threads never interleave.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace velko::agent
