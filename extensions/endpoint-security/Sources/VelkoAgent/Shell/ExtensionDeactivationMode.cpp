#include "Shell/ExtensionDeactivationMode.hpp"

#include "Shell/StandardLog.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>

namespace velko::agent {

namespace sysext = platform::sysext;

// ---- verdicts ----

DeactivationVerdict DeactivationVerdict::from(sysext::RequestResult result) {
    return fromRawResult(static_cast<long>(result));
}

DeactivationVerdict DeactivationVerdict::fromRawResult(long raw) {
    if (raw == 0) return deactivated();
    if (raw == 1) return needsReboot();
    return failed("unexpected result " + std::to_string(raw));
}

DeactivationVerdict DeactivationVerdict::from(const sysext::Error& error) {
    if (error.domain == sysext::errorDomain && error.code == sysext::extensionNotFound) return notInstalled();
    return failed(singleLine(error.domain + "/" + std::to_string(error.code) + " " + error.localizedDescription));
}

std::string DeactivationVerdict::singleLine(std::string_view text) {
    // The newline set: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
    auto newlineAt = [&](std::size_t i) -> std::size_t {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            return 3;
        }
        return 0;
    };
    std::string out;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = newlineAt(i)) {
            flush(i);
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    flush(text.size());
    return out;
}

std::string DeactivationVerdict::word() const {
    switch (kind) {
        case Case::failed: return "failed: " + message;
        case Case::deactivated: return "deactivated";
        case Case::needsReboot: return "needs_reboot";
        case Case::notInstalled: return "not_installed";
        case Case::timedOut: return "timeout";
    }
    return "timeout";
}

// ---- delegate ----

void ExtensionDeactivationDelegate::requestDidFinish(sysext::Request&, sysext::RequestResult result) {
    log().info(bundleID_ + " deactivation finished: " + std::to_string(static_cast<long>(result)));
    finish(DeactivationVerdict::from(result));
}

void ExtensionDeactivationDelegate::requestDidFail(sysext::Request&, const sysext::Error& error) {
    log().error(bundleID_ + " deactivation failed: " + error.localizedDescription + " (domain=" + error.domain +
               " code=" + std::to_string(error.code) + ")");
    finish(DeactivationVerdict::from(error));
}

void ExtensionDeactivationDelegate::requestNeedsUserApproval(sysext::Request&) {
    log().info(bundleID_ + " deactivation needs user approval");
    if (onNeedsApproval) onNeedsApproval(bundleID_);
}

void ExtensionDeactivationDelegate::finish(DeactivationVerdict verdict) {
    if (outcome_) return;  // the first verdict wins
    outcome_ = DeactivationOutcome{bundleID_, std::move(verdict)};
    if (onFinish) onFinish(*outcome_);
}

// ---- report ----

int DeactivationReport::exitCode(const std::vector<DeactivationOutcome>& outcomes,
                                 const std::vector<std::string>& expecting) {
    for (const auto& id : expecting) {
        auto it = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& o) { return o.bundleID == id; });
        if (it == outcomes.end() || !it->verdict.countsAsSuccess()) return 1;
    }
    return 0;
}

// ---- mode ----

void ExtensionDeactivationMode::progress(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    StandardLog::write("[VelkoAgent] " + std::string(message));
}

std::vector<DeactivationOutcome> ExtensionDeactivationMode::deactivate(const std::vector<std::string>& identifiers,
                                                                       std::chrono::milliseconds timeout,
                                                                       platform::dispatch::SerialQueue& queue,
                                                                       const Submit& submit) {
    std::vector<DeactivationOutcome> outcomes;
    if (identifiers.empty()) return outcomes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Written on the delegate queue, possibly after the wait gave up: owned jointly by the
    // delegate's callback and this loop, guarded by its own lock.
    struct Holder {
        std::mutex mutex;
        std::condition_variable signalled;
        std::optional<DeactivationOutcome> outcome;
    };
    std::vector<std::shared_ptr<ExtensionDeactivationDelegate>> delegates;  // requests hold them weakly
    for (const auto& id : identifiers) {
        auto delegate = std::make_shared<ExtensionDeactivationDelegate>(id);
        delegates.push_back(delegate);
        auto holder = std::make_shared<Holder>();
        delegate->onFinish = [holder](const DeactivationOutcome& outcome) {
            std::lock_guard lock(holder->mutex);
            holder->outcome = outcome;
            holder->signalled.notify_all();
        };
        delegate->onNeedsApproval = [id](const std::string&) { progress("deactivate " + id + " awaiting_approval"); };
        auto request = sysext::Request::deactivationRequest(id, sysext::deliverOn(queue));
        request->setDelegate(delegate);
        submit(request);
        {
            std::unique_lock lock(holder->mutex);
            holder->signalled.wait_until(lock, deadline, [&] { return holder->outcome.has_value(); });
        }
        // Read after a hop onto the delegate queue, so it is ordered after anything written there.
        std::optional<DeactivationOutcome> outcome;
        queue.sync([&] {
            std::lock_guard lock(holder->mutex);
            outcome = holder->outcome;
        });
        outcomes.push_back(outcome.value_or(DeactivationOutcome{id, DeactivationVerdict::timedOut()}));
    }
    return outcomes;
}

int ExtensionDeactivationMode::perform(const std::vector<std::string>& identifiers, std::chrono::milliseconds timeout,
                                       const Teardown& neTeardown, const Submit& submit, std::ostream& out) {
    std::string joined;
    for (const auto& id : identifiers) joined += (joined.empty() ? "" : ", ") + id;
    StandardLog::write("[VelkoAgent] deactivation mode: " + joined);
    const RemovalResult removed = neTeardown();
    progress(std::string("ne_config filter ") + (removed.filterRemoved ? "removed" : "left"));
    progress(std::string("ne_config proxy ") + (removed.proxyRemoved ? "removed" : "left"));
    // Late answers may still arrive on it after the deadline: it lives as long as the process.
    static platform::dispatch::SerialQueue queue(queueLabel);
    const auto outcomes = deactivate(identifiers, timeout, queue, submit);
    for (const auto& outcome : outcomes) {
        const std::string line = "deactivate " + outcome.bundleID + " " + outcome.verdict.word();
        out << line << '\n' << std::flush;
        StandardLog::write("[VelkoAgent] " + line);
    }
    const int status = DeactivationReport::exitCode(outcomes, identifiers);
    StandardLog::write("[VelkoAgent] deactivation mode finished: exit=" + std::to_string(status));
    return status;
}

void ExtensionDeactivationMode::run(const std::vector<std::string>& identifiers, std::chrono::milliseconds timeout,
                                    const Teardown& neTeardown, sysext::ExtensionManager& manager) {
    const int status = perform(
        identifiers, timeout, neTeardown,
        [&manager](std::shared_ptr<sysext::Request> r) { manager.submitRequest(std::move(r)); }, std::cout);
    std::cout.flush();
    std::fflush(nullptr);
    // Threads of the platform layers may still run: no static destructors.
    ::_exit(status);
}

}  // namespace velko::agent
