#pragma once
// Process information over Linux /proc, user names and the console user.
//
// Every call reads the live system and may race with processes exiting: a process that is gone
// (or cannot be inspected) gives std::nullopt, never an error thrown.
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::proc {

// The facts of /proc/PID/stat that we use. Fields after the command name are parsed from the
// text after the LAST ')' so that a name containing ") " cannot shift them.
struct StatInfo {
    pid_t pid = 0;
    std::string comm;  // short command name (at most 15 bytes on Linux)
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    int ttyNr = 0;  // device number of the controlling terminal, 0 when there is none
    pid_t tpgid = -1;
    std::uint64_t startTicks = 0;   // clock ticks after boot
    std::uint64_t userTicks = 0;    // CPU time in user mode, clock ticks
    std::uint64_t systemTicks = 0;  // CPU time in kernel mode, clock ticks
    std::uint64_t residentPages = 0;
    bool operator==(const StatInfo&) const = default;
};

// Parses the text of a stat file; nullopt when it is malformed.
std::optional<StatInfo> parseStat(const std::string& text);

// Every pid in /proc, ascending.
std::vector<pid_t> listPids();

std::optional<StatInfo> stat(pid_t pid);
std::optional<pid_t> parentPid(pid_t pid);
std::optional<std::string> shortName(pid_t pid);

// /proc/PID/exe, without the " (deleted)" suffix the kernel adds for a removed file.
std::optional<std::string> executablePath(pid_t pid);
// /proc/PID/cwd, likewise.
std::optional<std::string> currentDirectory(pid_t pid);
// /proc/PID/cmdline split at its zero bytes. An empty list for a kernel thread or a zombie.
std::optional<std::vector<std::string>> arguments(pid_t pid);

// Effective user and group id (second field of the Uid:/Gid: lines of /proc/PID/status).
std::optional<uid_t> effectiveUid(pid_t pid);
std::optional<gid_t> effectiveGid(pid_t pid);

// System boot time in seconds since the epoch (btime of /proc/stat), read once per run.
std::int64_t bootTimeSeconds();
long clockTicksPerSecond();

// Wall-clock start time of a process: btime + start ticks.
timeval startTimeFromTicks(std::uint64_t startTicks);
std::optional<timeval> startTime(pid_t pid);

// CPU time (user + system) in nanoseconds from the clock ticks of a stat record.
std::uint64_t cpuNanosFromTicks(std::uint64_t ticks);
// Resident memory in bytes from the page count of a stat record.
std::uint64_t residentBytesFromPages(std::uint64_t pages);

// The pid version of an image: the low 32 bits of its start time in ticks. 0 and 0xFFFFFFFF
// mean "unknown" to the process tables, so those two values are moved to 1 and 0xFFFFFFFE.
std::uint32_t pidVersionFromStartTicks(std::uint64_t startTicks);
std::optional<std::uint32_t> pidVersion(pid_t pid);

// Controlling terminal: its device number as a path, e.g. "/dev/pts/3" or "/dev/tty1";
// nullopt when the process has none or the device is not a terminal we can name.
std::optional<std::string> terminalPath(int ttyNr);
std::optional<std::string> controllingTerminal(pid_t pid);
bool hasControllingTerminal(const StatInfo& info);

// One process of a full snapshot.
struct ProcessInfo {
    StatInfo stat;
    std::uint32_t pidVersion = 0;
    std::optional<std::string> executable;
    std::optional<uid_t> euid;
};
// Every process that could be read, in pid order.
std::vector<ProcessInfo> snapshot();

// /proc/sys/kernel/pid_max, never below 8192 (also when unreadable).
std::uint32_t maxProcessCount();
std::uint32_t maxProcessCountFrom(const std::string& path);

// Resident memory of this process in bytes (/proc/self/statm), nullopt when unreadable.
std::optional<std::uint64_t> ownMemoryFootprintBytes();

// The account name of a uid (getpwuid_r, safe from several threads at once).
std::optional<std::string> userName(uid_t uid);

// Where the console user is read from. The defaults are the system's files.
struct ConsoleSources {
    std::string seatFile = "/run/systemd/seats/seat0";  // logind: ACTIVE_UID= of the seat
    std::string utmpFile = "/var/run/utmp";
};
// The user logged in at the local console: logind's active session on seat0 when logind runs,
// else the newest utmp login on a local terminal (ttyN, console or an X display ":N"); remote
// and pseudo-terminal logins do not count. nullopt when nobody is logged in there.
std::optional<std::string> consoleUser(const ConsoleSources& sources = {});

}  // namespace velko::platform::proc
