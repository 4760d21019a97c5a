#pragma once
// A helper process for the real-kernel benchmarks, forked before anything is armed so that it
// holds none of the backend's descriptors, and other than this one (the backend treats its own
// process apart). The benchmark sends one byte naming a job; `serve(in, out)` runs in the child
// and answers each job with a fixed number of 64-bit words. The quit byte ends it.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace velko::bench {

class ForkedWorker {
public:
    using Serve = void (*)(int in, int out);
    ForkedWorker(Serve serve, char quit) : quit_(quit) {
        int toWorker[2], fromWorker[2];
        if (::pipe(toWorker) != 0 || ::pipe(fromWorker) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toWorker[1]);
            ::close(fromWorker[0]);
            serve(toWorker[0], fromWorker[1]);
            ::_exit(0);
        }
        ::close(toWorker[0]);
        ::close(fromWorker[1]);
        to_ = toWorker[1];
        from_ = fromWorker[0];
    }
    ~ForkedWorker() {
        (void)!::write(to_, &quit_, 1);
        ::close(to_);
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    ForkedWorker(const ForkedWorker&) = delete;
    ForkedWorker& operator=(const ForkedWorker&) = delete;

    pid_t pid() const { return pid_; }
    // Runs `job` and reads its answer; false when the worker is gone.
    template <std::size_t N>
    bool ask(char job, std::uint64_t (&answer)[N]) const {
        return ::write(to_, &job, 1) == 1 && ::read(from_, answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    }

private:
    char quit_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace velko::bench
