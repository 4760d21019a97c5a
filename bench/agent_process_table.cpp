// One process table scan with a few hundred processes running (the benchmark starts 300
// sleeping children), against reading the same /proc/PID/stat files and nothing else; and the
// running applications the scanner reads before each scan, with no desktop entries installed
// and with a desktop's worth of them (every entry file is looked at again at each read).
#include "LocalAgents/LocalAgents.hpp"
#include "velko/platform/Proc.hpp"
#include "velko/platform/Workspace.hpp"

#include "BenchRatio.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class Sleepers {
public:
    explicit Sleepers(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

Sleepers& sleepers() {
    static Sleepers s(300);
    return s;
}

void read_stat_files(benchmark::State& state) {
    sleepers();
    for (auto _ : state) {
        std::size_t read = 0;
        for (pid_t pid : velko::platform::proc::listPids()) read += velko::platform::proc::stat(pid).has_value();
        benchmark::DoNotOptimize(read);
    }
    state.counters["processes"] = static_cast<double>(velko::platform::proc::listPids().size());
}
BENCHMARK(read_stat_files);

void process_table_scan(benchmark::State& state) {
    sleepers();
    velko::agent::ProcessTable::CPUMap cpu;
    for (auto _ : state) {
        auto result = velko::agent::ProcessTable::agents(cpu, {}, {}, 3.0);
        cpu = std::move(result.cpu);
        benchmark::DoNotOptimize(result.agents);
    }
}
BENCHMARK(process_table_scan);

// Installed desktop entries: `count` applications in the system's folder (a tenth of them with
// a hidden sibling, as editors install a URL handler), a few copies in the user's.
class InstalledEntries {
public:
    explicit InstalledEntries(int count) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velko-bench-entries-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        const auto user = root_ / "home" / "applications", system = root_ / "share" / "applications";
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(system);
        folders_ = {user.string(), system.string()};
        for (int i = 0; i < count; ++i) {
            const std::string name = "app" + std::to_string(i);
            const auto write = [&](const std::filesystem::path& folder, const std::string& id, const char* arguments,
                                   bool hidden) {
                std::ofstream(folder / (id + ".desktop"))
                    << "[Desktop Entry]\nName=Application " << i << "\nComment=An application\nExec=/opt/" << name
                    << "/" << name << " " << arguments << "\nIcon=" << name << "\nType=Application\n"
                    << (hidden ? "NoDisplay=true\n" : "StartupWMClass=" + name + "\n")
                    << "Categories=Utility;\nMimeType=text/plain;\n";
            };
            write(system, name, "%F", false);
            if (i % 10 == 0) write(system, name + "-url-handler", "--open-url %U", true);
            if (i % 50 == 0) write(user, name, "--user %F", false);
        }
    }
    ~InstalledEntries() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::vector<std::string>& folders() const { return folders_; }

private:
    std::filesystem::path root_;
    std::vector<std::string> folders_;
};

void running_applications(benchmark::State& state) {
    sleepers();
    const InstalledEntries installed(static_cast<int>(state.range(0)));
    velko::platform::workspace::LinuxWorkspace workspace({installed.folders(), {}});
    benchmark::DoNotOptimize(workspace.runningApplications());  // the first read loads the entries
    for (auto _ : state) benchmark::DoNotOptimize(workspace.runningApplications());
    state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(running_applications)->Arg(0)->Arg(250);

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"process_table_scan", "read_stat_files"},
                                        {"running_applications/0", "read_stat_files"},
                                        {"running_applications/250", "read_stat_files"},
                                        {"running_applications/250", "running_applications/0"}});
}
