// File events from a fanotify notification group.
#include "FileEvents.hpp"

namespace velko::platform::es::linuxkernel {

std::unique_ptr<FileEventSource> openFileEvents(const std::optional<std::vector<std::string>>&, pid_t,
                                                std::string& why) {
    why = "the notification group is not built yet";
    return nullptr;
}

}  // namespace velko::platform::es::linuxkernel
