#pragma once
// A named thread with a fixed quality of service that runs submitted closures one at a time, in
// submission order. The guards create, arm and tear down their kernel clients only on theirs.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velko::endpoint {

// The platform's quality-of-service classes, with their numeric values.
enum class QualityOfService : int {
    background = 9,
    utility = 17,
    standard = -1,
    userInitiated = 25,
    userInteractive = 33,
};

class SerialThread {
public:
    SerialThread(std::string_view name, QualityOfService qos);
    // Runs what was already submitted, then ends the thread. (The guards keep theirs for the life
    // of the process; this is for owners that do not.)
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    // Appends the closure and returns at once; never runs it on the caller's thread. Safe from
    // any thread, this one included.
    void async(std::function<void()> work);

    // Linux keeps 15 bytes of a thread name. A longer dotted name keeps its most specific trailing
    // components that fit ("com.velko.security.extension.warden.es" -> "warden.es"); a single
    // over-long component keeps its first 15 bytes, cut at a character boundary.
    static std::string threadName(std::string_view name);

private:
    struct Core {
        std::mutex mutex;
        std::condition_variable cond;
        std::deque<std::function<void()>> queue;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace velko::endpoint
