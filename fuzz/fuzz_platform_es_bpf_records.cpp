// The BPF process-event programs' ring records as the reader takes them: whatever the bytes and
// their count, a record is read within what was received, or refused whole.
#include <linux/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>

#include "ProcessEvents.hpp"
#include "process_events.h"

namespace linuxkernel = velko::platform::es::linuxkernel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A block of exactly the record's size, as the ring hands it: a read past it is a fault.
    auto record = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(record.get(), data, size);
    int handed = 0;
    const bool read = linuxkernel::readBpfProcessRecord(record.get(), size, [&](linuxkernel::ProcessEvent&& e) {
        ++handed;
        if (const auto* x = std::get_if<linuxkernel::ExecEvent>(&e)) {
            std::size_t args = 0;
            for (const auto& a : x->args) args += a.size() + 1;
            if (args > VELKO_ARGS_BUF) std::abort();
            if (x->executable.size() > 2 * VELKO_PATH_BUF || x->cwd.size() > 2 * VELKO_PATH_BUF) std::abort();
            if (x->script && x->script->size() > VELKO_FILENAME_BUF - 1) std::abort();
        }
    });
    if (handed != (read ? 1 : 0)) std::abort();
    return 0;
}
