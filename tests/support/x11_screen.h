#pragma once

// A private X server (Xvfb) for end-to-end tests, and the hands and eyes of a
// user in front of it: find windows, read their geometry and pixels, move the
// pointer, click and type through the XTEST extension, close a window as a
// window manager would, and save a screenshot for a human to look at.
//
// No window manager runs: top-level windows sit where their application puts
// them and nothing decorates them.
//
// The header keeps Xlib's macros (None, Bool, Status, ...) out of the tests
// that include it; keys are named by the XK_ numbers of <X11/keysym.h>.

#include "support/child_process.h"

#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct _XDisplay; // Xlib's Display

namespace nelvaro::test {

using WindowId = unsigned long; // Xlib's Window
using KeySym = unsigned long;   // Xlib's KeySym

struct WindowGeometry
{
    int x = 0, y = 0, width = 0, height = 0;

    bool operator==(const WindowGeometry& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const WindowGeometry& o) const { return !(*this == o); }
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

std::ostream& operator<<(std::ostream& s, const WindowGeometry& g); // 1055x770+432+155

// The size limits a window gives a window manager (WM_NORMAL_HINTS); a limit
// the window does not give is 0.
struct SizeLimits
{
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;

    bool operator==(const SizeLimits& o) const
    {
        return minWidth == o.minWidth && minHeight == o.minHeight && maxWidth == o.maxWidth && maxHeight == o.maxHeight;
    }
    bool operator!=(const SizeLimits& o) const { return !(*this == o); }
};

std::ostream& operator<<(std::ostream& s, const SizeLimits& l); // min 916x660, max 5000x5000

// A viewable top-level window.
struct TopLevelWindow
{
    WindowId id = 0;
    std::string name; // WM_NAME; empty when it has none (menus, tooltips)
    WindowGeometry geometry;
};

class XvfbScreen
{
public:
    // Starts Xvfb on a display number that no other server uses (the server
    // picks it) and connects to it. Its output goes to xvfb.out/xvfb.err in
    // logFolder. Check running() before use.
    explicit XvfbScreen(const juce::File& logFolder, int width = 1920, int height = 1080);
    ~XvfbScreen();
    XvfbScreen(const XvfbScreen&) = delete;
    XvfbScreen& operator=(const XvfbScreen&) = delete;

    bool running() const { return display != nullptr; }
    const std::string& displayName() const { return name; } // ":57"
    _XDisplay* connection() const { return display; }
    int width() const { return screenWidth; }
    int height() const { return screenHeight; }

    // Windows.
    std::vector<TopLevelWindow> topLevelWindows();
    std::vector<WindowId> windowsNamed(const std::string& windowName);
    WindowGeometry geometry(WindowId w);
    bool waitForGeometry(WindowId w, const WindowGeometry& expected,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The decorations the window asks a window manager for (_MOTIF_WM_HINTS);
    // -1 when it does not say.
    long requestedDecorations(WindowId w);
    // The size limits in the window's WM_NORMAL_HINTS, as a window manager
    // reads them.
    SizeLimits sizeLimits(WindowId w);
    // What a window manager sends when the user closes a window
    // (WM_DELETE_WINDOW).
    void closeWindow(WindowId w);

    // Pixels, read from the screen as shown (0xRRGGBB).
    unsigned long pixelAt(int x, int y);
    juce::Image capture(const WindowGeometry& area); // RGB
    juce::Image capture() { return capture({0, 0, screenWidth, screenHeight}); }
    // The server's root window is black: true once both inner corners of the
    // area are painted in another colour.
    bool waitUntilPainted(const WindowGeometry& area, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The whole screen as a PNG file; false when it cannot be written.
    bool screenshot(const juce::File& png);

    // Pointer (button 1 is the left button; 4 and 5 scroll up and down).
    void moveMouse(int x, int y);
    void mouseButton(bool down, int button = 1);
    void click(int x, int y, int button = 1);
    void doubleClick(int x, int y);
    // Presses at from, moves to `to` in ten steps, releases.
    void drag(int fromX, int fromY, int toX, int toY);
    void scroll(int x, int y, int clicks); // positive: down, negative: up

    // Keyboard. A key by its keysym (XK_Escape, XK_q, ...) pressed while the
    // modifiers (XK_Control_L, XK_Alt_L, XK_Shift_L, ...) are held.
    void pressKey(KeySym key, std::initializer_list<KeySym> modifiers = {});
    // Presses or releases one key and leaves it so (a modifier held over a
    // drag, for example).
    void holdKey(KeySym key, bool down);
    // Types UTF-8 text character by character, with Shift where the keyboard
    // map needs it; characters without a key get one lent for the moment.
    void typeText(const std::string& utf8);

private:
    void startServer(const juce::File& logFolder);
    void sync();
    void pressKeycode(unsigned int keycode, bool down);
    void typeKeysym(KeySym keysym);

    int screenWidth, screenHeight;
    std::string name;
    std::unique_ptr<ChildProcess> server;
    _XDisplay* display = nullptr;
};

} // namespace nelvaro::test
