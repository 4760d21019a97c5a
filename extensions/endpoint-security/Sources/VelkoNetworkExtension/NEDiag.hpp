#pragma once
// The extension's one-line diagnostic log, /var/log/velko/ne-diag.log.
#include <string>
#include <string_view>

#include "velko/platform/Clock.hpp"

namespace velko::network {

// The log file's path.
const std::string& neDiagPath();

// The line neDiag writes for a message at a given time: time, " [NE] ", message, line feed.
std::string neDiagLine(std::string_view message, velko::platform::clock::WallTime now);

// Appends one line to the diagnostic log; a refusal is logged once and the message dropped.
void neDiag(std::string_view message);
// The same, to another file (tests).
void neDiagTo(std::string_view message, const std::string& path);

}  // namespace velko::network

namespace velko::network {
// A line for the standard system log (standard error here), as the platform's NSLog writes it.
void nsLog(std::string_view line);
}  // namespace velko::network
