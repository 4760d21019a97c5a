#pragma once
// The shared test support (tests/support) under the name older tests include: temporary folders
// and whole files, shell output and quoting, files of the source tree.
#include "velko/test/Golden.hpp"
#include "velko/test/Shell.hpp"
#include "velko/test/TempDir.hpp"
