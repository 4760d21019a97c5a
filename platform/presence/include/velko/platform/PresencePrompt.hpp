#pragma once
// The presence prompt: the one place where the person at the computer enters the secret that
// unlocks the presence key. It shows the reason text it is given; it blocks its caller until the
// person answers or cancels, so it is never called on the main thread.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform::presence {

class PresencePrompt {
public:
    enum class Purpose {
        choose,   // enrolment: the person chooses the secret the new key is bound to
        confirm,  // an approval: the person enters the secret to sign
    };
    struct Request {
        Request() = default;
        Request(Purpose p, std::string why, bool again = false, std::optional<std::uint32_t> tries = std::nullopt)
            : purpose(p), reason(std::move(why)), retry(again), triesLeft(tries) {}
        Purpose purpose = Purpose::confirm;
        std::string reason;
        bool retry = false;  // the secret entered last time was wrong
        // confirm: how many wrong secrets the hardware takes before it locks the key for a while
        // (nothing when it does not say).
        std::optional<std::uint32_t> triesLeft;
        bool operator==(const Request&) const = default;
    };

    virtual ~PresencePrompt() = default;
    // The secret entered, or nothing when the person (or the system) cancelled.
    virtual std::optional<std::string> ask(const Request& request) = 0;
    // The application is ending: every ask() still waiting for an answer returns nothing now,
    // and every later one at once, so that no thread waits for a dialog that will not be shown.
    virtual void end() = 0;
};

// For tests: answers from a script, in order; cancels when the script is empty or once ended.
// Records every request it was shown.
class ScriptedPresencePrompt final : public PresencePrompt {
public:
    void answer(std::string secret);
    void cancelNext();
    std::optional<std::string> ask(const Request& request) override;
    void end() override;
    std::vector<Request> asked() const;

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::deque<std::optional<std::string>> script_;
    std::vector<Request> asked_;
};

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

}  // namespace velko::platform::presence
