// The whole application under a private X server (Xvfb): start-up with and
// without a file, the window's size, place and resize limits, the title strip,
// a second instance, and quitting when the window is closed.
//
// No window manager runs, so the tests talk to the window directly: they find
// it by its name, read its geometry and pixels, move the pointer and press its
// buttons through the XTEST extension, and close it as a window manager would,
// with a WM_DELETE_WINDOW message. The application prints "Opening file: "
// and the path when a file named on the command line is opened.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using namespace std::chrono_literals;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr auto startTimeout = 45s; // generous: CI machines may be loaded
constexpr auto actionTimeout = 20s;

bool waitUntil (std::chrono::milliseconds timeout, const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + timeout;

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (20ms);
    }

    return condition();
}

// A child process with its own environment additions and its output in files.
class Process
{
public:
    Process (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
             const juce::File& outputFile, const juce::File& errorFile)
    {
        std::vector<std::string> env;

        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            bool replaced = false;

            for (const auto& extra : extraEnvironment)
                if (entry.compare (0, extra.find ('=') + 1, extra, 0, extra.find ('=') + 1) == 0)
                    replaced = true;

            if (! replaced)
                env.push_back (entry);
        }

        env.insert (env.end(), extraEnvironment.begin(), extraEnvironment.end());

        std::vector<char*> argv, envp;

        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        for (const auto& e : env)
            envp.push_back (const_cast<char*> (e.c_str()));
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, outputFile.getFullPathName().toRawUTF8(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, 2, errorFile.getFullPathName().toRawUTF8(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);

        if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
    }

    ~Process()
    {
        if (isRunning())
        {
            ::kill (pid, SIGTERM);

            if (! waitForExit (5s))
            {
                ::kill (pid, SIGKILL);
                waitForExit (5s);
            }
        }
    }

    bool started() const { return pid > 0; }

    bool isRunning()
    {
        if (pid <= 0 || exitStatus)
            return false;

        int status = 0;

        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            exitStatus = status;
            return false;
        }

        return true;
    }

    bool waitForExit (std::chrono::milliseconds timeout)
    {
        return waitUntil (timeout, [this] { return ! isRunning(); });
    }

    // The exit code, or -1 when the process did not exit normally.
    int exitCode() const
    {
        return (exitStatus && WIFEXITED (*exitStatus)) ? WEXITSTATUS (*exitStatus) : -1;
    }

    pid_t pid = -1;

private:
    std::optional<int> exitStatus;
};

int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

struct WindowGeometry
{
    int x = 0, y = 0, width = 0, height = 0;
    bool operator== (const WindowGeometry& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

std::ostream& operator<< (std::ostream& s, const WindowGeometry& g)
{
    return s << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class AppSmokeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (juce::File (NELVARO_APP_PATH).existsAsFile()) << NELVARO_APP_PATH;
        ASSERT_TRUE (dir.createDirectory());

        XSetErrorHandler (ignoreXErrors);
        startServer();
        ASSERT_NE (display, nullptr) << "could not start Xvfb";

        // A real audio file, so that whatever opening the file does finds audio.
        audioFile = dir.getChildFile ("recording with blanks.wav");
        juce::AudioBuffer<float> silence (1, 4410);
        silence.clear();
        juce::WavAudioFormat wav;
        auto stream = std::unique_ptr<juce::OutputStream> (audioFile.createOutputStream());
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
        writer.reset();

        folder = dir.getChildFile ("a folder");
        ASSERT_TRUE (folder.createDirectory());
    }

    void TearDown() override
    {
        apps.clear();

        if (display != nullptr)
            XCloseDisplay (display);

        server.reset();
        dir.deleteRecursively();
    }

    void startServer()
    {
        for (int attempt = 0; attempt < 8 && display == nullptr; ++attempt)
        {
            const int number = 100 + (int) ((getpid() * 7 + attempt * 13) % 800);

            if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists()
                || juce::File ("/tmp/.X11-unix/X" + juce::String (number)).exists())
                continue;

            displayName = ":" + std::to_string (number);
            server = std::make_unique<Process> (
                std::vector<std::string> { "Xvfb", displayName, "-screen", "0",
                                           std::to_string (screenWidth) + "x" + std::to_string (screenHeight) + "x24",
                                           "-nolisten", "tcp", "-noreset" },
                std::vector<std::string> {}, dir.getChildFile ("xvfb.out"), dir.getChildFile ("xvfb.err"));

            if (! server->started())
                return;

            waitUntil (startTimeout, [this] {
                if (! server->isRunning())
                    return true;

                display = XOpenDisplay (displayName.c_str());
                return display != nullptr;
            });

            if (display == nullptr)
                server.reset();
        }

        // A window manager creates these atoms before any application starts;
        // the application looks for them only at its start.
        if (display != nullptr)
        {
            XInternAtom (display, "WM_PROTOCOLS", False);
            XInternAtom (display, "WM_DELETE_WINDOW", False);
            XInternAtom (display, "_MOTIF_WM_HINTS", False);
            XSync (display, False);
        }
    }

    // Waits until no instance of the application holds its single-instance
    // lock (another test, or a copy someone is running on this machine).
    static bool waitForInstanceLockToBeFree()
    {
        return waitUntil (120s, [] {
            juce::InterProcessLock lock ("juceAppLock_Nelvaro");
            return lock.enter (0);
        });
    }

    struct App
    {
        std::unique_ptr<Process> process;
        juce::File output, errors;

        juce::String stdoutText() const { return output.loadFileAsString(); }
    };

    App& launch (const std::vector<std::string>& args)
    {
        const auto index = juce::String ((int) apps.size());
        auto app = std::make_unique<App>();
        app->output = dir.getChildFile ("app" + index + ".out");
        app->errors = dir.getChildFile ("app" + index + ".err");

        std::vector<std::string> argv { NELVARO_APP_PATH };
        argv.insert (argv.end(), args.begin(), args.end());
        app->process = std::make_unique<Process> (argv, std::vector<std::string> { "DISPLAY=" + displayName },
                                                  app->output, app->errors);
        apps.push_back (std::move (app));
        return *apps.back();
    }

    // Starts the first instance and waits for its window. A start that lost
    // the single-instance lock to another test's instance is retried.
    App* startFirstInstance (const std::vector<std::string>& args, Window& window)
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            if (! waitForInstanceLockToBeFree())
                return nullptr;

            auto& app = launch (args);

            if (! app.process->started())
                return nullptr;

            const bool shown = waitUntil (startTimeout, [&] {
                return ! appWindows().empty() || ! app.process->isRunning();
            });

            if (shown && ! appWindows().empty())
            {
                window = appWindows().front();
                return &app;
            }

            if (app.process->isRunning())
                return nullptr; // running without a window
        }

        return nullptr;
    }

    std::vector<Window> appWindows()
    {
        std::vector<Window> result;
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, DefaultRootWindow (display), &rootReturn, &parent, &children, &count) == 0)
            return result;

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            if (XGetWindowAttributes (display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
                continue;

            XTextProperty name {};

            if (XGetWMName (display, children[i], &name) != 0 && name.value != nullptr)
            {
                if (std::string ((const char*) name.value, name.nitems) == "Nelvaro")
                    result.push_back (children[i]);

                XFree (name.value);
            }
        }

        if (children != nullptr)
            XFree (children);

        return result;
    }

    WindowGeometry geometry (Window w)
    {
        XWindowAttributes a {};
        XGetWindowAttributes (display, w, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates (display, w, DefaultRootWindow (display), 0, 0, &x, &y, &child);
        return { x, y, a.width, a.height };
    }

    bool waitForGeometry (Window w, const WindowGeometry& expected)
    {
        return waitUntil (actionTimeout, [&] { return geometry (w) == expected; });
    }

    unsigned long pixelAt (int x, int y)
    {
        auto* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap);

        if (image == nullptr)
            return 0;

        const auto value = XGetPixel (image, 0, 0) & 0xffffff;
        XDestroyImage (image);
        return value;
    }

    void moveMouse (int x, int y)
    {
        XTestFakeMotionEvent (display, -1, x, y, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (30ms);
    }

    void button (bool down)
    {
        XTestFakeButtonEvent (display, 1, down ? True : False, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (30ms);
    }

    // Presses at from, moves in steps to to, releases.
    void drag (int fromX, int fromY, int toX, int toY)
    {
        moveMouse (fromX, fromY);
        button (true);

        for (int step = 1; step <= 10; ++step)
            moveMouse (fromX + (toX - fromX) * step / 10, fromY + (toY - fromY) * step / 10);

        button (false);
    }

    void doubleClick (int x, int y)
    {
        moveMouse (x, y);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XSync (display, False);
    }

    // What a window manager sends when the user closes a window.
    void closeWindow (Window w)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, w, False, NoEventMask, &event);
        XSync (display, False);
    }

    // Closes the window and expects the application to end cleanly.
    void closeAndExpectCleanExit (App& app, Window w)
    {
        const auto g = geometry (w);
        closeWindow (w);

        // The framework may have read the message off the connection already
        // and handles it with the next event that reaches it: keep the pointer
        // moving over the window, as a user's pointer would.
        int nudge = 0;
        const bool quit = waitUntil (actionTimeout, [&] {
            if (++nudge % 10 == 0)
                moveMouse (g.x + g.width / 2 + (nudge / 10) % 2, g.y + g.height / 2);

            return ! app.process->isRunning();
        });

        ASSERT_TRUE (quit) << "the application did not quit";
        EXPECT_EQ (app.process->exitCode(), 0) << app.errors.loadFileAsString();
        EXPECT_TRUE (appWindows().empty());
    }

    // The server's root window is black; the application paints its window
    // in its own colours.
    bool waitUntilPainted (const WindowGeometry& g)
    {
        return waitUntil (actionTimeout, [&] {
            return pixelAt (g.x + 2, g.y + 2) != 0 && pixelAt (g.x + g.width - 3, g.y + g.height - 3) != 0;
        });
    }

    // The decorations that the window asks a window manager for, from its
    // _MOTIF_WM_HINTS property; -1 when it does not say.
    long requestedDecorations (Window w)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        long decorations = -1;
        const auto hints = XInternAtom (display, "_MOTIF_WM_HINTS", False);

        if (XGetWindowProperty (display, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &count,
                                &remaining, &data) == Success
            && data != nullptr)
        {
            const auto* values = reinterpret_cast<const long*> (data);

            if (format == 32 && count >= 3 && (values[0] & 2) != 0) // MWM_HINTS_DECORATIONS
                decorations = values[2];

            XFree (data);
        }

        return decorations;
    }

    const juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getNonexistentChildFile ("nelvaro_smoke_" + juce::String (getpid()), "");
    juce::File audioFile, folder;
    std::string displayName;
    std::unique_ptr<Process> server;
    Display* display = nullptr;
    std::vector<std::unique_ptr<App>> apps;
};

const WindowGeometry centred { (screenWidth - 1055 + 1) / 2, (screenHeight - 770) / 2, 1055, 770 };

bool isNear (const WindowGeometry& a, const WindowGeometry& b)
{
    return std::abs (a.x - b.x) <= 1 && std::abs (a.y - b.y) <= 1 && a.width == b.width && a.height == b.height;
}
} // namespace

TEST_F (AppSmokeTest, StartsCentredWithoutSystemCaptionAndQuitsWhenClosed)
{
    Window window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";

    const auto g = geometry (window);
    EXPECT_TRUE (isNear (g, centred)) << g;
    ASSERT_TRUE (waitUntilPainted (g));

    // No system caption or border: the window asks a window manager for no
    // decorations, and its content paints it up to every edge.
    EXPECT_EQ (requestedDecorations (window), 0);

    for (const auto& [x, y] : { std::pair { g.x, g.y }, { g.x + g.width - 1, g.y },
                                { g.x, g.y + g.height - 1 }, { g.x + g.width - 1, g.y + g.height - 1 } })
        EXPECT_NE (pixelAt (x, y), 0u) << "corner " << x << ", " << y;

    closeAndExpectCleanExit (*app, window);
    EXPECT_FALSE (app->stdoutText().contains ("Opening file:"));
}

TEST_F (AppSmokeTest, OpensOnlyAnExistingFileNamedOnTheCommandLine)
{
    const auto path = audioFile.getFullPathName().toStdString();

    struct Case
    {
        std::vector<std::string> args;
        bool opened;
    };

    const Case cases[] = {
        { { "\"" + path + "\"" }, true },                               // quoted path with blanks
        { { path }, true },                                             // the same path as one argument
        { { folder.getFullPathName().toStdString() }, false },           // a folder
        { { "\"" + folder.getFullPathName().toStdString() + "\"" }, false },
        { { dir.getChildFile ("missing.wav").getFullPathName().toStdString() }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.front());
        Window window = 0;
        auto* app = startFirstInstance (c.args, window);
        ASSERT_NE (app, nullptr) << "no window appeared";
        EXPECT_TRUE (isNear (geometry (window), centred)) << geometry (window);

        closeAndExpectCleanExit (*app, window);

        const auto expected = "Opening file: " + audioFile.getFullPathName() + "\n";
        // The analysis that opening starts may print its own lines after it.
        if (c.opened)
        {
            EXPECT_EQ (app->stdoutText().upToFirstOccurrenceOf ("\n", true, false), expected);
            EXPECT_EQ (app->stdoutText().indexOf ("Opening file:"), app->stdoutText().lastIndexOf ("Opening file:"));
        }
        else
            EXPECT_FALSE (app->stdoutText().contains ("Opening file:")) << app->stdoutText();
    }
}

TEST_F (AppSmokeTest, SecondInstanceEndsWithoutASecondWindow)
{
    Window window = 0;
    auto* first = startFirstInstance ({}, window);
    ASSERT_NE (first, nullptr) << "no window appeared";
    ASSERT_TRUE (waitUntilPainted (geometry (window)));

    auto& second = launch ({ audioFile.getFullPathName().toStdString() });
    ASSERT_TRUE (second.process->started());
    ASSERT_TRUE (second.process->waitForExit (startTimeout)) << "the second instance kept running";
    EXPECT_EQ (second.process->exitCode(), 0);

    EXPECT_EQ (appWindows(), std::vector<Window> { window });
    EXPECT_TRUE (first->process->isRunning());
    EXPECT_TRUE (isNear (geometry (window), centred));

    closeAndExpectCleanExit (*first, window);

    // Neither instance opened the file named on the second start.
    EXPECT_FALSE (first->stdoutText().contains ("Opening file:"));
    EXPECT_FALSE (second.stdoutText().contains ("Opening file:"));
}

TEST_F (AppSmokeTest, ResizesFromEdgesAndCornersWithinItsLimits)
{
    Window window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    auto g = geometry (window);
    ASSERT_TRUE (waitUntilPainted (g));

    // Bottom-right corner dragged far inwards: the minimum size holds.
    drag (g.x + g.width - 2, g.y + g.height - 2, g.x + 300, g.y + 300);
    EXPECT_TRUE (waitForGeometry (window, { g.x, g.y, 916, 660 })) << geometry (window);

    // Left edge dragged outwards by 100: the right edge stays.
    g = geometry (window);
    drag (g.x + 1, g.y + 300, g.x - 99, g.y + 300);
    EXPECT_TRUE (waitForGeometry (window, { g.x - 100, g.y, 1016, 660 })) << geometry (window);

    // Top edge dragged upwards by 50: the bottom edge stays.
    g = geometry (window);
    drag (g.x + 400, g.y + 1, g.x + 400, g.y - 49);
    EXPECT_TRUE (waitForGeometry (window, { g.x, g.y - 50, 1016, 710 })) << geometry (window);

    // Top-left corner dragged inwards past the minimum: the bottom-right corner stays.
    g = geometry (window);
    drag (g.x + 1, g.y + 1, g.x + 200, g.y + 200);
    EXPECT_TRUE (waitForGeometry (window, { g.x + g.width - 916, g.y + g.height - 660, 916, 660 })) << geometry (window);

    // A press away from the edges does not resize.
    g = geometry (window);
    drag (g.x + 400, g.y + 400, g.x + 500, g.y + 500);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (geometry (window), g);

    closeAndExpectCleanExit (*app, window);
}

TEST_F (AppSmokeTest, TitleStripMovesMaximisesAndRestoresTheWindow)
{
    Window window = 0;
    auto* app = startFirstInstance ({}, window);
    ASSERT_NE (app, nullptr) << "no window appeared";
    auto g = geometry (window);
    ASSERT_TRUE (waitUntilPainted (g));

    // A press on the title strip moves the window with the pointer.
    drag (g.x + 300, g.y + 20, g.x + 360, g.y + 60);
    const WindowGeometry moved { g.x + 60, g.y + 40, g.width, g.height };
    EXPECT_TRUE (waitForGeometry (window, moved)) << geometry (window);

    // A double click maximises the window to the whole screen...
    doubleClick (moved.x + 300, moved.y + 20);
    EXPECT_TRUE (waitForGeometry (window, { 0, 0, screenWidth, screenHeight })) << geometry (window);
    std::this_thread::sleep_for (500ms); // let the double click time run out

    // ...where neither its edges resize it nor its title strip moves it...
    drag (screenWidth - 1, 500, screenWidth - 300, 500);
    drag (300, 20, 400, 100);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (geometry (window), (WindowGeometry { 0, 0, screenWidth, screenHeight }));
    std::this_thread::sleep_for (500ms);

    // ...and another double click restores it.
    doubleClick (300, 20);
    EXPECT_TRUE (waitForGeometry (window, moved)) << geometry (window);

    closeAndExpectCleanExit (*app, window);
}
