#pragma once
// Test equipment: a software TPM (swtpm) on a fresh state folder, for as long as the object lives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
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
    // Runs one of the tpm2-tools against this TPM (`args` after the program's name, which is
    // args[0]); its exit status, and what it printed in `output` when given. -1 when it did not run.
    int tool(std::vector<std::string> args, std::string* output = nullptr) const;
    // A TPM property as tpm2_getcap reports it ("TPM2_PT_LOCKOUT_INTERVAL: 0x3E8"), or nothing.
    std::optional<std::uint32_t> property(const std::string& name) const;
    // The persistent handles in use, as tpm2_getcap lists them; nothing when it did not run.
    std::optional<std::vector<std::uint32_t>> persistentHandles() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace velko::platform::presence::testing
