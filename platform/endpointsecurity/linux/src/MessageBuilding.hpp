#pragma once
// The messages of the Linux backend, built from process facts and kernel events.
#include <cstdint>
#include <optional>
#include <string>

#include "FileEvents.hpp"
#include "ProcessTable.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es::linuxkernel {

// An event's time on the wall clock and in mach time, from the kernel's boot-time clock.
struct EventTime {
    timespec wall{};
    std::uint64_t mach = 0;
};
EventTime eventTimeFromBootNanos(std::uint64_t bootNanos);
// Now, for events the kernel gives no time of their own (file events).
EventTime eventTimeNow();

// The image before the exec is the message's process, the one after it the target; a script
// run through its #! line is resolved against the working directory.
MessageSpec execMessage(const ProcessTable& table, const ProcessFacts& before, const ProcessFacts& after,
                        const std::optional<std::string>& script, const EventTime& time);
MessageSpec forkMessage(const ProcessTable& table, const ProcessFacts& parent, const ProcessFacts& child,
                        const EventTime& time);
// Open, write, close, create, rename or unlink by `actor`. fanotify does not report an open's
// flags: every open is given as FREAD.
MessageSpec fileMessage(const ProcessTable& table, const ProcessFacts& actor, const FileEvent& event,
                        const EventTime& time);
MessageSpec exitMessage(const ProcessTable& table, const ProcessFacts& process, int status, const EventTime& time);

}  // namespace velko::platform::es::linuxkernel
