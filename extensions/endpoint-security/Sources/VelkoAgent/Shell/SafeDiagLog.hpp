#pragma once
// Appends one prepared line to a diagnostic file, refusing symbolic links, files that are not
// regular, files another user owns and files with more than one hard link. Stateless.
#include <string_view>

namespace velko::agent {

struct SafeDiagLog {
    // True only when every byte of the line was appended. The caller adds its own line feed.
    static bool append(std::string_view line, std::string_view path);
};

}  // namespace velko::agent
