#pragma once
// The content filter's kernel path: BPF programs on a cgroup (bpf/flow_hooks.bpf.c) report every
// new TCP and UDP flow of its processes (connect4, connect6, sendmsg4, sendmsg6: the opener's pid
// and start time, the destination, at the moment of the connect or of the first datagram to a
// destination) and copy the first 4,096 bytes that TCP flows to the peek ports send (a cgroup
// egress program, across segments, holding none of them). A reader thread hands them to the
// provider through FlowPump. The programs are attached through links that close with the
// process: when the extension stops or dies, nothing of it is left in the packet path.
//
// Only TCP flows to the peek ports can be peeked: their bytes leave before any verdict could
// reach the kernel, so the kernel copies them for every such flow and the provider's verdict only
// decides whether they are looked at. A peek verdict for a flow to another port sees the flow
// finish sending with no bytes. The extension's own connections are not reported.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlowPump.hpp"
#include "KernelPath.hpp"

namespace velko::platform::ne::linuxnet {

struct FlowHooksOptions {
    std::string cgroupPath;  // a cgroup v2 directory; "" is the hierarchy's root (every process)
    std::vector<std::uint16_t> peekPorts{443, 8443, 9443};
    FlowPump::Options pump;
};

class FlowHooks : public KernelPath {
public:
    FlowHooks(std::shared_ptr<FilterDataProvider> provider, FlowHooksOptions options);
    ~FlowHooks() override;
    std::optional<Error> start() override;
    void stop() override;

    // What the hooks could not hand over (the ring buffer was full), summed over the CPUs.
    struct Lost {
        std::uint64_t connects = 0, data = 0, ends = 0;
    };
    Lost lost() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velko::platform::ne::linuxnet
