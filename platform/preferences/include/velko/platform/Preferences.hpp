#pragma once
// Per-user preferences (the standard user defaults' counterpart): a flat map from key to a
// boolean, a number or a string. A missing key, or a key holding another type, reads as absent;
// the `...Or` accessors turn absent into the caller's fallback (false, 0, "").
//
// FilePreferences keeps the map in one JSON object in a file of the user's own (by default
// "$XDG_CONFIG_HOME/velko/preferences.json", else "$HOME/.config/velko/preferences.json"),
// mode 0600, rewritten atomically on every change, and read again when another process changed
// it. InMemoryPreferences is for tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velko/platform/Json.hpp"

namespace velko::platform::preferences {

// Integers and fractions are kept apart so that an integer survives a round trip exactly.
using Value = std::variant<bool, std::int64_t, double, std::string>;

class Preferences {
public:
    virtual ~Preferences() = default;

    // Thread-safe; nothing for a missing key.
    virtual std::optional<Value> value(std::string_view key) const = 0;
    virtual void setValue(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;

    std::optional<bool> boolean(std::string_view key) const;
    // Any number; an integer converts to double.
    std::optional<double> number(std::string_view key) const;
    // An integer, or a fraction without a fractional part inside int64.
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;

    bool booleanOr(std::string_view key, bool fallback = false) const { return boolean(key).value_or(fallback); }
    double numberOr(std::string_view key, double fallback = 0) const { return number(key).value_or(fallback); }
    std::string stringOr(std::string_view key, std::string fallback = {}) const {
        return string(key).value_or(std::move(fallback));
    }

    // Named apart so that a string literal never silently picks the boolean overload.
    void setBoolean(std::string_view key, bool value) { setValue(key, Value{value}); }
    void setInteger(std::string_view key, std::int64_t value) { setValue(key, Value{value}); }
    void setNumber(std::string_view key, double value) { setValue(key, Value{value}); }
    void setString(std::string_view key, std::string value) { setValue(key, Value{std::move(value)}); }
};

class InMemoryPreferences final : public Preferences {
public:
    std::optional<Value> value(std::string_view key) const override;
    void setValue(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

class FilePreferences final : public Preferences {
public:
    // The default file above; nothing when neither XDG_CONFIG_HOME nor HOME is an absolute path.
    static std::optional<std::string> defaultPath();

    // Reads `path` when it exists. A file that is not a regular file of this user with one link,
    // or that does not hold a JSON object, is not trusted: it reads as empty, and the first change
    // moves it aside to "<path>.corrupt" rather than losing it silently.
    explicit FilePreferences(std::string path);

    std::optional<Value> value(std::string_view key) const override;
    // Rewrites the file; when that fails the change still holds in this process, and
    // lastWriteSucceeded() says so.
    void setValue(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

    const std::string& path() const { return path_; }
    bool lastWriteSucceeded() const;

private:
    struct FileStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::string& path);
    // Both with mutex_ held.
    void refreshLocked() const;
    void writeLocked();

    std::string path_;
    mutable std::mutex mutex_;
    // The file's whole object, so that members of other types survive our rewrites.
    mutable json::Json document_ = json::Json::object();
    mutable FileStamp stamp_;
    mutable bool untrusted_ = false;
    bool lastWriteSucceeded_ = true;
};

}  // namespace velko::platform::preferences
