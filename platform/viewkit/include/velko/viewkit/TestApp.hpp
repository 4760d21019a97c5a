#pragma once
// For view tests: one QApplication on the offscreen platform for the whole test program,
// created on first use. Call viewkit::testing::app() before building any widget.
#include <QApplication>

#include <cstdlib>

namespace velko::viewkit::testing {

inline QApplication& app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "velko-view-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down in exit handlers races its own thread storage.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

}  // namespace velko::viewkit::testing
