#pragma once
// The kernel's TCP socket table (/proc/net/tcp and /proc/net/tcp6): who owns a listener, and which
// process holds a connected socket.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::ne {

struct TcpSocketEntry {
    std::string localAddress;  // numeric text, e.g. "127.0.0.1" or "::1"
    std::uint16_t localPort = 0;
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    int state = 0;  // 10 = listening
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// Parses one table file's text (the header line is skipped; malformed lines are ignored).
std::vector<TcpSocketEntry> parseTcpTable(const std::string& text, bool ipv6);
// Both tables under a /proc root.
std::vector<TcpSocketEntry> readTcpTables(const std::string& procRoot = "/proc");

// The owner of the accepting side of the connected TCP socket `fd`: the user of the one table row
// whose local end is fd's peer and whose remote end is fd itself (accepted or still queued, the
// row belongs to whoever made the listener). Nothing when fd is not connected or no row matches.
std::optional<uid_t> acceptingSideOwner(int fd, const std::string& procRoot = "/proc");

// How many bytes the accepting side of the connected TCP socket `fd` has received and not read
// (accepted or still queued), from the kernel; nothing when the kernel cannot tell.
std::optional<std::uint32_t> acceptingSideUnread(int fd);

// The process holding the socket with this inode, or nothing.
std::optional<pid_t> pidOwningSocket(std::uint64_t inode, const std::string& procRoot = "/proc");

}  // namespace velko::platform::ne
