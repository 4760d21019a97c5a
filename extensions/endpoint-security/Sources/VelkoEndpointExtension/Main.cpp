// Entry of VelkoEndpointExtension. The system starts it once the application has activated the
// extension; it reads no command-line options, environment variables or defaults.
#include "VelkoEndpointExtension.hpp"

int main() { velko::endpoint::VelkoEndpointExtension::main(); }
