// The error box off screen, as the framework lays it out on displays of
// several sizes: a message that names a long path shows whole inside the box,
// and the box lies inside the display.
#include "app/warning_alert.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
// The framework's list of displays holds one display of the given size while
// the object lives: the off-screen tests run without a screen (and without a
// display the framework's alert window cannot lay itself out).
class ScopedDisplay
{
public:
    explicit ScopedDisplay (juce::Rectangle<int> area) : displays (list()), saved (displays)
    {
        juce::Displays::Display display;
        display.isMain = true;
        display.totalArea = display.userArea = area;
        display.scale = 1.0;
        display.dpi = 96.0;
        displays.clearQuick();
        displays.add (display);
    }

    ~ScopedDisplay() { displays = saved; }

private:
    static juce::Array<juce::Displays::Display>& list()
    {
        return const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).displays;
    }

    juce::Array<juce::Displays::Display>& displays;
    const juce::Array<juce::Displays::Display> saved;
};

// Pixels of the text's colour in a strip of columns of the image, beside the
// text (below the rounded corner and above the button).
int textPixelsIn (const juce::Image& image, int fromX, int toX, juce::Colour text)
{
    int count = 0;

    for (int y = 30; y < image.getHeight() - 50; ++y)
        for (int x = fromX; x < toX; ++x)
            if (image.getPixelAt (x, y).getPerceivedBrightness() > 0.5f * text.getPerceivedBrightness())
                ++count;

    return count;
}

juce::String pathOfLength (int length)
{
    juce::String path = "/home/user/recordings";

    while (path.length() + 201 < length - 10)
        path << "/" << juce::String::repeatedString ("d", 200);

    return path + "/" + juce::String::repeatedString ("n", length - path.length() - 5) + ".wav";
}
} // namespace

TEST (WarningAlert, ALongPathShowsWholeInsideTheBoxAndTheBoxInsideTheDisplay)
{
    const juce::String name256 = "/home/user/" + juce::String::repeatedString ("n", 252) + ".wav";
    const juce::String longest = pathOfLength (PATH_MAX - 1);
    ASSERT_EQ (longest.length(), PATH_MAX - 1);

    struct Message
    {
        const char* name;
        juce::String text, path;
    };

    const Message messages[] = {
        { "original, name of 256 bytes",
          "The original audio could not be saved to " + name256
              + ".\n\nThe file name or path is too long for the file system: " + name256,
          name256 },
        { "processed, name of 256 bytes",
          "The denoised audio could not be saved.\n\nThe file name or path is too long for the file system: " + name256,
          name256 },
        { "original, path of 4,095 bytes",
          "The original audio could not be saved to " + longest
              + ".\n\nSaving is not allowed in this folder: " + longest,
          longest },
        { "processed, path of 4,095 bytes",
          "The denoised audio could not be saved.\n\nCannot save over a named pipe: " + longest, longest },
    };

    for (const auto size :
         { juce::Point<int> (1920, 1080), juce::Point<int> (1366, 768), juce::Point<int> (1024, 600) })
    {
        for (const auto& m : messages)
        {
            SCOPED_TRACE (juce::String (m.name) + " on " + juce::String (size.x) + " x " + juce::String (size.y));
            const juce::Rectangle<int> area (0, 0, size.x, size.y);
            const ScopedDisplay display (area);

            const auto shown = fitWarningMessage ("Save Error", m.text, area);

            // The start and the end of the path stay.
            EXPECT_TRUE (shown.contains (m.path.substring (0, 20))) << shown;
            EXPECT_TRUE (shown.endsWith (m.path.getLastCharacters (12))) << shown;

            // The box as the alert shows it.
            juce::AlertWindow alert ("Save Error", shown, juce::MessageBoxIconType::WarningIcon);
            alert.addButton ("OK", 1);

            const auto box = alert.getBounds();
            EXPECT_TRUE (area.contains (box)) << box.toString();
            EXPECT_LT (box.getHeight(), size.y - 50) << "the box was cut to the display's height";

            // No text in the last 12 columns inside the box's right edge:
            // the text ends inside the box instead of running on past it.
            const auto image = alert.createComponentSnapshot (alert.getLocalBounds(), true, 1.0f);
            const auto textColour = alert.findColour (juce::AlertWindow::textColourId);
            EXPECT_EQ (textPixelsIn (image, box.getWidth() - 14, box.getWidth() - 2, textColour), 0);
            EXPECT_GT (textPixelsIn (image, 80, box.getWidth() / 2, textColour), 0) << "no text at all";
        }
    }
}

TEST (WarningAlert, AMessageThatFitsIsShownAsItIs)
{
    const juce::Rectangle<int> display (0, 0, 1366, 768);

    for (const juce::String message :
         { juce::String ("Cannot save over a named pipe: /home/user/out/take.wav"),
           juce::String (
               "The denoised audio could not be saved.\n\nThe folder to save into does not exist: /home/user/out"),
           juce::String ("No audio output device is available, so the audio cannot be played. Connect headphones or "
                         "speakers, or choose another output in the system settings, then try again."),
           juce::String() })
        EXPECT_EQ (fitWarningMessage ("Save Error", message, display), message);
}
