/*
 * Starts a private Xvfb server as a child process and drives it through Xlib for GUI tests:
 * listing top-level windows, reading geometry, hints and pixels, capturing images, and faking
 * mouse and keyboard input through XTest. The constructor tries startServer up to three times;
 * each attempt either leaves `display` connected with `server` running, or resets both. Input
 * methods follow each event with an XSync and a short pause, so the application sees one event
 * before the next. The destructor closes the connection before stopping the server.
 */
#include "support/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <thread>

namespace nelvaro::test {

// Makes the header's aliases the very Xlib types, so values pass between the two without
// conversion.
static_assert(std::is_same_v<WindowId, Window> && std::is_same_v<KeySym, ::KeySym>);

using namespace std::chrono_literals;

namespace {

constexpr auto serverStartTimeout = 45s; // generous: the machine may be loaded
constexpr auto eventPause = 30ms;        // lets the application see one event before the next

// Returning 0 replaces Xlib's default handler, which prints and exits the process, so a failed
// request only leaves its outputs unset.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

std::ostream& operator<<(std::ostream& s, const WindowGeometry& g)
{
    // Example output: "300x200+10+20".
    return s << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::ostream& operator<<(std::ostream& s, const SizeLimits& l)
{
    return s << "min " << l.minWidth << "x" << l.minHeight << ", max " << l.maxWidth << "x" << l.maxHeight;
}

XvfbScreen::XvfbScreen(const juce::File& logFolder, int width, int height)
    : screenWidth(width), screenHeight(height)
{
    XSetErrorHandler(ignoreXErrors);
    // Stops at the first attempt that leaves a display open.
    for (int attempt = 0; attempt < 3 && display == nullptr; ++attempt)
        startServer(logFolder);

    // A window manager creates these atoms before any application starts;
    // JUCE looks for them only at its start.
    if (display != nullptr)
    {
        XInternAtom(display, "WM_PROTOCOLS", False);
        XInternAtom(display, "WM_DELETE_WINDOW", False);
        XInternAtom(display, "_MOTIF_WM_HINTS", False);
        // Makes the server create the atoms before the constructor returns.
        XSync(display, False);
    }
}

XvfbScreen::~XvfbScreen()
{
    if (display != nullptr)
        XCloseDisplay(display);
    server.reset();
}

void XvfbScreen::startServer(const juce::File& logFolder)
{
    // Xvfb picks a free display number itself (-displayfd) and writes it to
    // the pipe once it accepts connections.
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children. Only descriptor 9 of Xvfb carries the
    // write end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    constexpr int childEnd = 9;
    ChildProcess::Options options;
    options.args = {"Xvfb", "-displayfd", std::to_string(childEnd), "-screen", "0",
                    std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24", "-nolisten", "tcp",
                    "-noreset"};
    options.outputFile = logFolder.getChildFile("xvfb.out");
    options.errorFile = logFolder.getChildFile("xvfb.err");
    options.passDescriptor = std::make_pair(childEnd, fds[1]);
    server = std::make_unique<ChildProcess>(options);
    ::close(fds[1]);

    std::string number;
    const auto end = std::chrono::steady_clock::now() + serverStartTimeout;
    // Reads the display number one character at a time until '\n', end-of-file, timeout or the
    // server's exit. The 100 ms poll lets isRunning be checked between characters. Example: Xvfb
    // writes "3\n", giving name ":3".
    while (server->started() && std::chrono::steady_clock::now() < end)
    {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
        {
            if (!server->isRunning())
                break;
            continue;
        }
        char c = 0;
        const auto n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);

    if (!number.empty())
    {
        name = ":" + number;
        display = XOpenDisplay(name.c_str());
    }
    if (display == nullptr)
        server.reset();
}

void XvfbScreen::sync()
{
    XSync(display, False);
}

// Lists only viewable direct children of the root window. The name is the raw WM_NAME bytes,
// nitems long, not decoded.
std::vector<TopLevelWindow> XvfbScreen::topLevelWindows()
{
    std::vector<TopLevelWindow> result;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count) == 0)
        return result;

    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        TopLevelWindow w;
        w.id = children[i];
        XTextProperty text{};
        if (XGetWMName(display, children[i], &text) != 0 && text.value != nullptr)
        {
            w.name.assign(reinterpret_cast<const char*>(text.value), text.nitems);
            XFree(text.value);
        }
        w.geometry = geometry(children[i]);
        result.push_back(w);
    }
    if (children != nullptr)
        XFree(children);
    return result;
}

std::vector<WindowId> XvfbScreen::windowsNamed(const std::string& windowName)
{
    std::vector<WindowId> result;
    for (const auto& w : topLevelWindows())
        if (w.name == windowName)
            result.push_back(w.id);
    return result;
}

WindowGeometry XvfbScreen::geometry(WindowId w)
{
    XWindowAttributes a{};
    XGetWindowAttributes(display, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    // XTranslateCoordinates gives the window's origin in root coordinates. Results of failed calls
    // stay zero, because the error handler ignores errors.
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

bool XvfbScreen::waitForGeometry(WindowId w, const WindowGeometry& expected, std::chrono::milliseconds timeout)
{
    return waitUntil(timeout, [&] { return geometry(w) == expected; });
}

long XvfbScreen::requestedDecorations(WindowId w)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    long decorations = -1;
    const auto hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // Reads up to five 32-bit items of _MOTIF_WM_HINTS; Xlib returns format-32 data as an array of
    // long. Returns -1 when the property is missing, too short, or its flags lack the decorations
    // bit.
    if (XGetWindowProperty(display, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &remaining,
                           &data)
            == Success
        && data != nullptr)
    {
        const auto* values = reinterpret_cast<const long*>(data);
        if (format == 32 && count >= 3 && (values[0] & 2) != 0) // MWM_HINTS_DECORATIONS
            decorations = values[2];
        XFree(data);
    }
    return decorations;
}

SizeLimits XvfbScreen::sizeLimits(WindowId w)
{
    SizeLimits limits;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display, w, &hints, &supplied) != 0)
    {
        // Each pair is copied only when its flag is set; otherwise SizeLimits keeps its defaults.
        if ((hints.flags & PMinSize) != 0)
            limits.minWidth = hints.min_width, limits.minHeight = hints.min_height;
        if ((hints.flags & PMaxSize) != 0)
            limits.maxWidth = hints.max_width, limits.maxHeight = hints.max_height;
    }
    return limits;
}

void XvfbScreen::closeWindow(WindowId w)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the message to the client that created the window, as a
    // window manager's WM_DELETE_WINDOW request would be.
    XSendEvent(display, w, False, NoEventMask, &event);
    sync();
}

unsigned long XvfbScreen::pixelAt(int x, int y)
{
    auto* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    // Masked to 24 bits. A failed read also gives 0, which is indistinguishable from black.
    const auto value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
}

juce::Image XvfbScreen::capture(const WindowGeometry& area)
{
    // The area is clipped to the screen. Example on a 640-wide screen: x = -10 with width 50 gives
    // columns 0 to 40. An empty result gives an invalid image.
    const int x0 = std::clamp(area.x, 0, screenWidth), y0 = std::clamp(area.y, 0, screenHeight);
    const int x1 = std::clamp(area.x + area.width, 0, screenWidth);
    const int y1 = std::clamp(area.y + area.height, 0, screenHeight);
    if (x1 <= x0 || y1 <= y0)
        return {};
    auto* image = XGetImage(display, DefaultRootWindow(display), x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};
    juce::Image result(juce::Image::RGB, x1 - x0, y1 - y0, false);
    {
        juce::Image::BitmapData pixels(result, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < y1 - y0; ++y)
            for (int x = 0; x < x1 - x0; ++x)
            {
                // Assumes the pixel holds red, green and blue in bits 23..0, matching the 24-bit
                // depth the server is started with.
                const auto v = XGetPixel(image, x, y);
                pixels.setPixelColour(x, y,
                                      juce::Colour(static_cast<juce::uint8>((v >> 16) & 0xff),
                                                   static_cast<juce::uint8>((v >> 8) & 0xff),
                                                   static_cast<juce::uint8>(v & 0xff)));
            }
    }
    XDestroyImage(image);
    return result;
}

bool XvfbScreen::waitUntilPainted(const WindowGeometry& g, std::chrono::milliseconds timeout)
{
    return waitUntil(timeout, [&] {
        // Counts the window as painted once the two points 2 px inside its top-left and
        // bottom-right corners are not black. Example: x 10, width 100 checks columns 12 and 107.
        return pixelAt(g.x + 2, g.y + 2) != 0 && pixelAt(g.x + g.width - 3, g.y + g.height - 3) != 0;
    });
}

bool XvfbScreen::screenshot(const juce::File& png)
{
    const auto image = capture();
    if (!image.isValid())
        return false;
    png.getParentDirectory().createDirectory();
    // juce::FileOutputStream appends to an existing file, so the old file is removed first.
    png.deleteFile();
    juce::FileOutputStream stream(png);
    juce::PNGImageFormat format;
    return stream.openedOk() && format.writeImageToStream(image, stream);
}

void XvfbScreen::moveMouse(int x, int y)
{
    // Screen -1 means the pointer's current screen.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    sync();
    std::this_thread::sleep_for(eventPause);
}

void XvfbScreen::mouseButton(bool down, int button)
{
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    sync();
    std::this_thread::sleep_for(eventPause);
}

void XvfbScreen::click(int x, int y, int button)
{
    moveMouse(x, y);
    mouseButton(true, button);
    mouseButton(false, button);
}

void XvfbScreen::doubleClick(int x, int y)
{
    moveMouse(x, y);
    // The four button events go out with no pause between them, then a single sync, so they arrive
    // close together, unlike click's paced events.
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    sync();
}

void XvfbScreen::drag(int fromX, int fromY, int toX, int toY)
{
    moveMouse(fromX, fromY);
    mouseButton(true);
    // Ten intermediate moves using integer division. Example: 0 to 25 visits 2, 5, 7, 10, 12, 15,
    // 17, 20, 22, 25.
    for (int step = 1; step <= 10; ++step)
        moveMouse(fromX + (toX - fromX) * step / 10, fromY + (toY - fromY) * step / 10);
    mouseButton(false);
}

void XvfbScreen::scroll(int x, int y, int clicks)
{
    moveMouse(x, y);
    // X wheel convention: button 5 scrolls down and button 4 up. clicks == 0 only moves the
    // pointer.
    const int button = clicks > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(clicks); ++i)
    {
        mouseButton(true, button);
        mouseButton(false, button);
    }
}

void XvfbScreen::pressKeycode(unsigned int keycode, bool down)
{
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    sync();
    std::this_thread::sleep_for(eventPause);
}

void XvfbScreen::pressKey(KeySym key, std::initializer_list<KeySym> modifiers)
{
    // Modifiers are pressed in order and released in reverse. An unmapped key (code 0) is skipped,
    // but its modifiers are still pressed and released.
    for (const auto m : modifiers)
        pressKeycode(XKeysymToKeycode(display, m), true);
    const auto code = XKeysymToKeycode(display, key);
    if (code != 0)
    {
        pressKeycode(code, true);
        pressKeycode(code, false);
    }
    for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m)
        pressKeycode(XKeysymToKeycode(display, *m), false);
}

void XvfbScreen::holdKey(KeySym key, bool down)
{
    const auto code = XKeysymToKeycode(display, key);
    if (code != 0)
        pressKeycode(code, down);
}

void XvfbScreen::typeKeysym(KeySym keysym)
{
    const auto code = XKeysymToKeycode(display, keysym);
    if (code != 0)
    {
        // Shift is needed only when the keysym is absent from level 0 of group 0 but present at
        // level 1.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != keysym
                          && XkbKeycodeToKeysym(display, code, 0, 1) == keysym;
        const auto shift = XKeysymToKeycode(display, XK_Shift_L);
        if (shifted)
            pressKeycode(shift, true);
        pressKeycode(code, true);
        pressKeycode(code, false);
        if (shifted)
            pressKeycode(shift, false);
        return;
    }

    // No key carries the character: lend it a key that carries nothing.
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    int spare = 0;
    // Searches downward for the highest keycode with no symbols at any level. If none is found,
    // nothing is typed.
    for (int c = maxCode; c >= minCode && spare == 0 && map != nullptr; --c)
    {
        bool empty = true;
        for (int k = 0; k < perCode; ++k)
            empty = empty && map[(c - minCode) * perCode + k] == NoSymbol;
        if (empty)
            spare = c;
    }
    if (map != nullptr)
        XFree(map);
    if (spare == 0)
        return;
    KeySym lent[2] = {keysym, keysym};
    // Maps the keysym onto both levels of the spare key, presses it, then maps it back to
    // NoSymbol.
    XChangeKeyboardMapping(display, spare, 2, lent, 1);
    sync();
    std::this_thread::sleep_for(eventPause);
    pressKeycode(static_cast<unsigned>(spare), true);
    pressKeycode(static_cast<unsigned>(spare), false);
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, spare, 2, none, 1);
    sync();
}

void XvfbScreen::typeText(const std::string& utf8)
{
    const auto text = juce::String::fromUTF8(utf8.c_str(), static_cast<int>(utf8.size()));
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = static_cast<KeySym>(p.getAndAdvance());
        if (c == '\n')
            typeKeysym(XK_Return);
        else if (c == '\t')
            typeKeysym(XK_Tab);
        else if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
            typeKeysym(c); // Latin-1 keysyms are the characters' own codes
        else
            typeKeysym(0x01000000 | c);
    }
}

} // namespace nelvaro::test
