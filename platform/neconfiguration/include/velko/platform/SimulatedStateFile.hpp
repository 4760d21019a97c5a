#pragma once
// One JSON document of the simulated operating system's own state, kept in a file so that it
// outlives the processes that change it (a saved configuration is there after a restart, and a
// second process sees what the first saved).
//
// Every access takes an exclusive lock on "<path>.lock" (flock), so processes that share the file
// see each other's changes whole; a change is written to a temporary file, synced and renamed
// over the old one. The folder is created with mode 0700 and the files with 0600: the simulated
// system's state belongs to whoever runs it (root in the end-to-end tests and the local run).
#include <functional>
#include <optional>
#include <string>

#include "velko/platform/Json.hpp"

namespace velko::platform::simos {

class StateFile {
public:
    explicit StateFile(std::string path);

    // Runs `change` on the current document (an empty object when the file is missing) under the
    // lock and writes the result back when `change` returns true. False when the lock, the read or
    // the write failed; the file is then unchanged and, when it could not be read, `change` is not
    // called (a torn or corrupted document is never replaced by one built from nothing).
    bool update(const std::function<bool(json::Json& document)>& change) const;
    // The current document, read under the lock: an empty object when the file is missing,
    // nothing when it is there but cannot be read (no permission, not a regular file, too large)
    // or is not one JSON object (torn, corrupted).
    std::optional<json::Json> read() const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace velko::platform::simos
