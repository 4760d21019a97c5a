#pragma once
// What the notch views need of the application: its main queue, the frame clock that drives their
// springs, the clocks and the desktop services they call. The controller builds one; the surface
// and the open panel's views keep a reference to it.
#include "ApprovalViews/ApprovalPromptCard.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Workspace.hpp"

#include <velko/viewkit/Motion.hpp>

#include <functional>

namespace velko::agent {

// What the notch views need of the application.
struct NotchViewEnvironment {
    platform::dispatch::MainQueue& main;  // delayed work: the close after the queue empties, the strip's pages
    viewkit::FrameClock& frames;
    const platform::clock::Clock& clock;
    ApprovalTicker& ticker;
    platform::desktop::UrlOpener* urls = nullptr;  // "Open Local Viewer"; absent: nothing opens
    std::function<void()> quit = nullptr;          // "Quit"; absent: QCoreApplication::quit
    // Called after a view moved the keyboard focus by itself (the note field's delayed focus),
    // so that the window can take the keyboard if a text field now needs it.
    std::function<void()> focusMoved = nullptr;
    // Brings a session's host application forward ("Show in"); absent: nothing is activated.
    platform::workspace::Workspace* workspace = nullptr;
};

}  // namespace velko::agent
