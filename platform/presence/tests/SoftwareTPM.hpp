#pragma once
// Test equipment: a software TPM (swtpm) on a fresh state folder, for as long as the object lives.
#include <string>
#include <sys/types.h>

namespace velko::platform::presence::testing {

class SoftwareTPM {
public:
    SoftwareTPM();
    ~SoftwareTPM();
    SoftwareTPM(const SoftwareTPM&) = delete;
    SoftwareTPM& operator=(const SoftwareTPM&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    // The TCTI configuration that reaches it.
    std::string tcti() const { return "swtpm:path=" + dir_ + "/tpm.sock"; }
    const std::string& folder() const { return dir_; }
    // Ends the TPM (the state stays); start() brings it back on the same state.
    void stop();
    bool start();

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace velko::platform::presence::testing
