#pragma once

// Files dragged onto a window the way a file manager drags them: the source
// side of the XDND protocol (version 3 to 5, as the target announces), with the files offered as a
// text/uri-list. The drag runs on a connection of its own to the X server
// and serves the target's requests for the file list while it waits.

#include "support/x11_screen.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <string>

struct _XDisplay;

namespace nelvaro::test {

class XdndFileDrag
{
public:
    // A drag of the files, not yet over any window. Check connected().
    XdndFileDrag(const std::string& displayName, const juce::StringArray& paths);
    ~XdndFileDrag();
    XdndFileDrag(const XdndFileDrag&) = delete;
    XdndFileDrag& operator=(const XdndFileDrag&) = delete;

    bool connected() const { return display != nullptr; }

    // Enters the target (a top-level window), then moves to the point (screen
    // coordinates) in two steps; true when the target answered every step.
    bool enter(WindowId target, int x, int y);
    // Moves over the target; true when it answered.
    bool moveTo(int x, int y);
    // Leaves the target without dropping.
    void leave();
    // Drops on the target; true when it reported the drop finished.
    bool drop();

    // Whether the target's last status accepted the drop.
    bool accepted() const { return lastStatusAccepted; }

private:
    bool waitForClientMessage(unsigned long type, std::chrono::milliseconds timeout);
    void serveEvents();
    void sendToTarget(unsigned long type, long l1, long l2, long l3, long l4);

    _XDisplay* display = nullptr;
    unsigned long source = 0, target = 0;
    std::string uriList;
    unsigned long uriListType = 0, selection = 0, actionCopy = 0;
    unsigned long enterType = 0, positionType = 0, statusType = 0, leaveType = 0, dropType = 0, finishedType = 0;
    unsigned long lastReceived = 0;
    bool lastStatusAccepted = false;
};

} // namespace nelvaro::test
