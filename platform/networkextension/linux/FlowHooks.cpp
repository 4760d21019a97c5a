#include "KernelPath.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
class NoHooks : public KernelPath {
public:
    std::optional<Error> start() override { return Error{ENOSYS, "no flow hooks yet"}; }
    void stop() override {}
};
}  // namespace

std::unique_ptr<KernelPath> makeFilterPath(std::shared_ptr<FilterDataProvider>) { return std::make_unique<NoHooks>(); }

}  // namespace velko::platform::ne::linuxnet
