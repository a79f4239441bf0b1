/*
 * Plays the source side of an XDND file drag on a connection of its own. The constructor makes a
 * hidden 1x1 window that owns XdndSelection and turns the paths into a text/uri-list. enter()
 * reads the target's XdndAware version, sends XdndEnter and two positions, and sets the target
 * that moveTo(), leave() and drop() then send to through sendToTarget(), so it has to come first.
 * Every wait polls serveEvents(), which hands the file list over when the target asks for the
 * selection and records the last client message type and the accept bit of the last XdndStatus.
 */
#include "support/xdnd_file_drag.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <thread>

namespace nelvaro::test {

using namespace std::chrono_literals;

XdndFileDrag::XdndFileDrag(const std::string& displayName, const juce::StringArray& paths)
{
    // Each path becomes a file URL without parameters, and each line ends in CRLF, as
    // text/uri-list lines do.
    for (const auto& path : paths)
        uriList += juce::URL(juce::File(path)).toString(false).toStdString() + "\r\n";

    display = XOpenDisplay(displayName.c_str());
    if (display == nullptr)
        return;

    // An unmapped window of our own: it owns the selection and receives the
    // target's answers.
    source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    uriListType = XInternAtom(display, "text/uri-list", False);
    selection = XInternAtom(display, "XdndSelection", False);
    actionCopy = XInternAtom(display, "XdndActionCopy", False);
    enterType = XInternAtom(display, "XdndEnter", False);
    positionType = XInternAtom(display, "XdndPosition", False);
    statusType = XInternAtom(display, "XdndStatus", False);
    leaveType = XInternAtom(display, "XdndLeave", False);
    dropType = XInternAtom(display, "XdndDrop", False);
    finishedType = XInternAtom(display, "XdndFinished", False);
    // Owning XdndSelection is what routes the target's SelectionRequest for the file list to this
    // window; the sync makes the ownership take effect before any message is sent.
    XSetSelectionOwner(display, selection, source, CurrentTime);
    XSync(display, False);
}

XdndFileDrag::~XdndFileDrag()
{
    if (display == nullptr)
        return;

    XDestroyWindow(display, source);
    XCloseDisplay(display);
}

void XdndFileDrag::sendToTarget(unsigned long type, long l1, long l2, long l3, long l4)
{
    // Every XDND message carries the source window in l[0] and its own fields in l[1] to l[4]; the
    // sync pushes the message out before a wait begins.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) source;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XSync(display, False);
}

// Answers the target's requests for the file list and notes its client
// messages.
void XdndFileDrag::serveEvents()
{
    while (XPending(display) > 0)
    {
        XEvent event{};
        XNextEvent(display, &event);

        if (event.type == SelectionRequest)
        {
            const auto& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = None;

            // Only a request for text/uri-list that names a property to fill gets data; any other
            // request is refused with property None in the answer.
            if (request.target == uriListType && request.property != None)
            {
                XChangeProperty(display, request.requestor, request.property, uriListType, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uriList.data()), (int) uriList.size());
                reply.xselection.property = request.property;
            }

            XSendEvent(display, request.requestor, False, NoEventMask, &reply);
            XSync(display, False);
        }
        else if (event.type == ClientMessage)
        {
            // Only the type of the last message is kept; for XdndStatus, bit 0 of l[1] says
            // whether the target accepts the drop.
            lastReceived = event.xclient.message_type;

            if (lastReceived == statusType)
                lastStatusAccepted = (event.xclient.data.l[1] & 1) != 0;
        }
    }
}

bool XdndFileDrag::waitForClientMessage(unsigned long type, std::chrono::milliseconds timeout)
{
    // Cleared first, so that only a message arriving during this wait counts; serving events while
    // polling lets the target fetch the file list it needs before it answers.
    lastReceived = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;

    while (std::chrono::steady_clock::now() < end)
    {
        serveEvents();
        if (lastReceived == type)
            return true;
        std::this_thread::sleep_for(5ms);
    }

    return false;
}

bool XdndFileDrag::enter(WindowId targetWindow, int x, int y)
{
    target = targetWindow;

    // The version is the lower of ours (5) and the one the target announces
    // in its XdndAware property; a window without it takes no drops.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    long version = 0;

    if (XGetWindowProperty(display, target, XInternAtom(display, "XdndAware", False), 0, 1, False, XA_ATOM, &type,
                           &format, &count, &remaining, &data)
            == Success
        && data != nullptr)
    {
        // With format 32 Xlib hands the item back as a long; a target announcing 4 gives 4, one
        // announcing 7 gives 5.
        if (format == 32 && count == 1)
            version = std::min(5L, (long) *reinterpret_cast<const unsigned long*>(data));
        XFree(data);
    }

    // Versions 0 to 2, and a window without XdndAware, end here before any message is sent.
    if (version < 3)
        return false;

    // The version sits in the top byte (5 gives 0x05000000); bit 0 clear says the types are the
    // ones in l[2] to l[4], here text/uri-list alone.
    sendToTarget(enterType, version << 24, (long) uriListType, None, None);

    // The target asks for the file list on entering and judges the files at
    // the next move; two moves, as a pointer makes them.
    return waitForClientMessage(statusType, 5s) && moveTo(x - 1, y - 1) && moveTo(x, y);
}

bool XdndFileDrag::moveTo(int x, int y)
{
    // x goes in the high 16 bits and y in the low 16: (100, 50) gives 100 * 65536 + 50 = 6553650;
    // the action asked for is copy.
    sendToTarget(positionType, 0, ((long) x << 16) | (long) (y & 0xffff), CurrentTime, (long) actionCopy);
    return waitForClientMessage(statusType, 5s);
}

void XdndFileDrag::leave()
{
    // Leaving expects no answer; serving the events only drains what the target already sent.
    sendToTarget(leaveType, 0, 0, 0, 0);
    serveEvents();
}

bool XdndFileDrag::drop()
{
    sendToTarget(dropType, 0, CurrentTime, 0, 0);
    // A drop is answered by XdndFinished rather than a status, and gets a longer wait than the
    // moves.
    return waitForClientMessage(finishedType, 10s);
}

} // namespace nelvaro::test
