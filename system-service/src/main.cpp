// VelkoSystemService: the application's privileged side on the system bus (started by the bus,
// runs as root), the one writer of the network-configuration store and of the extensions' units.
#include <unistd.h>

#include "SystemBus.hpp"

int main() {
    using namespace velko::systemservice;
    PolkitAuthority authority;
    SystemdUnits units;
    Handler handler(authority, units);
    // Calls still being worked run on threads of their own: no static destructors under them.
    ::_exit(runService(handler));
}
