// One process table scan with a few hundred processes running (the benchmark starts 300
// sleeping children), against reading the same /proc/PID/stat files and nothing else.
#include "LocalAgents/LocalAgents.hpp"
#include "velko/platform/Proc.hpp"

#include "BenchRatio.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv, {{"process_table_scan", "read_stat_files"}});
}
