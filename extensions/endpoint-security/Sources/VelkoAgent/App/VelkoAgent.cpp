// The VelkoAgent process entry: the uninstall deactivation mode when an argument after the
// program path is "--deactivate-extensions" (no display needed), else the menu-bar application.
#include <QApplication>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <cstring>

#include "App/AppDelegate.hpp"
#include "Shell/ExtensionDeactivationMode.hpp"
#include "App/QtMainQueue.hpp"
#include "Shell/StandardLog.hpp"
#include "App/VelkoExtensionIDs.hpp"

using namespace velko::agent;

namespace {

[[noreturn]] void runDeactivationMode() {
    auto services = SystemServices::installed();
    FilterActivator filter(*services.networkPreferences, services.control);
    const ExtensionDeactivationMode::Teardown teardown = [&] {
        return filter.tearDown("uninstall deactivation mode — removing NE configurations");
    };
    ExtensionDeactivationMode::run(VelkoExtensionIDs::deactivationOrder, std::chrono::seconds(60), teardown,
                                   *services.extensionManager);
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

}  // namespace

int main(int argc, char** argv) {
    StandardLog::write("[VelkoAgent] main() entered");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--deactivate-extensions") == 0) runDeactivationMode();
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);  // a menu-bar application
    auto mainQueue = std::make_shared<QtMainQueue>();
    int status = 0;
    bool scanLeftRunning = false;
    {
        AppDelegate delegate(mainQueue, SystemServices::application(mainQueue, processEnvironment()));
        mainQueue->async([&delegate] { delegate.applicationDidFinishLaunching(); });
        status = QApplication::exec();
        // Quitting does not wait on an agent scan held in a read of /proc (LocalAgentScanner::stop).
        scanLeftRunning = !delegate.localAgents().stop();
    }
    if (scanLeftRunning) {
        // That scan's thread may come back at any moment and reads tables the static destructors
        // would free: the process ends without running them.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}
