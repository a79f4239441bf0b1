// The processing screen off-screen: the ring's easing towards the reported
// percentage, and the ring, texts and picture at known points.
#include "app/components/processing_component.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
const juce::Colour accent (0xffff2055);
const juce::Colour background (0xff242628);

// The point of the ring's centre line at an angle in degrees, clockwise from
// twelve o'clock, for a screen of the given size.
juce::Point<int> ringPoint (int width, int height, float degrees, float radius = 180.0f)
{
    const float cx = (float) width * 0.5f;
    const float cy = (float) height * 0.5f + 30.0f;
    const float a = juce::degreesToRadians (degrees);
    return { juce::roundToInt (cx + radius * std::sin (a)), juce::roundToInt (cy - radius * std::cos (a)) };
}

// Ticks until the displayed value equals the reported one exactly.
int ticksToReach (ProcessingComponent& screen, int percent)
{
    screen.progressPercent = percent;
    int ticks = 0;

    while (screen.displayedProgress != (float) percent && ticks < 1000)
    {
        screen.timerCallback();
        ++ticks;
    }

    return ticks;
}
} // namespace

TEST (ProcessingScreen, StartsEmptyWithItsTimer)
{
    ProcessingComponent screen;
    EXPECT_EQ (screen.progressPercent, 0);
    EXPECT_EQ (screen.displayedProgress, 0.0f);
    EXPECT_EQ (screen.statusText, "Initializing...");
    EXPECT_TRUE (screen.fileName.isEmpty());
    EXPECT_TRUE (screen.isOpaque());
    EXPECT_TRUE (screen.isTimerRunning());
    EXPECT_EQ (screen.getTimerInterval(), 16);
}

TEST (ProcessingScreen, RingEasesTowardsTheReportedPercentage)
{
    struct Case
    {
        float from;
        int to;
        int ticks;
    };

    const Case cases[] = {
        { 0.0f, 100, 84 }, // 8 % of the gap per tick, snap once within 0.1
        { 0.0f, 1, 29 },
        { 100.0f, 0, 84 }, // backwards the same way
        { 40.0f, 40, 0 },  // already there
    };

    for (const auto& c : cases)
    {
        ProcessingComponent screen;
        screen.displayedProgress = c.from;
        screen.progressPercent = (int) c.from;
        EXPECT_EQ (ticksToReach (screen, c.to), c.ticks) << c.from << " -> " << c.to;
        EXPECT_EQ (screen.displayedProgress, (float) c.to);

        // At the target it stays put.
        screen.timerCallback();
        EXPECT_EQ (screen.displayedProgress, (float) c.to);
    }

    // Eight percent of the gap on the first tick.
    ProcessingComponent screen;
    screen.progressPercent = 50;
    screen.timerCallback();
    EXPECT_FLOAT_EQ (screen.displayedProgress, 4.0f);
}

TEST (ProcessingScreen, RepaintsOnlyWhileTheRingMoves)
{
    ProcessingComponent screen;
    screen.setSize (1055, 770);
    const auto repaints = nelvaro::test::countRepaints (screen);

    // At the reported percentage: ticks cost nothing.
    for (int tick = 0; tick < 10; ++tick)
        screen.timerCallback();
    EXPECT_EQ (*repaints, 0);

    // The owner's writes repaint nothing by themselves.
    screen.progressPercent = 1;
    screen.statusText = "analyzing...";
    screen.fileName = "take.wav";
    EXPECT_EQ (*repaints, 0);

    // One repaint per tick while the ring moves (29 ticks to 1 %), then none;
    // the same percentage reported again changes nothing.
    EXPECT_EQ (ticksToReach (screen, 1), 29);
    EXPECT_EQ (*repaints, 29);
    screen.progressPercent = 1;

    for (int tick = 0; tick < 10; ++tick)
        screen.timerCallback();
    EXPECT_EQ (*repaints, 29);
}

TEST (ProcessingScreen, ArcCoversTheShownShareOfTheRingFromTwelveOClock)
{
    struct Case
    {
        float progress;
        float degrees;
        bool accentExpected;
    };

    const Case cases[] = {
        { 0.0f, 10.0f, false },  { 0.0f, 350.0f, false }, { 25.0f, 10.0f, true },  { 25.0f, 80.0f, true },
        { 25.0f, 100.0f, false }, { 25.0f, 270.0f, false }, { 25.0f, 350.0f, false }, { 50.0f, 170.0f, true },
        { 50.0f, 190.0f, false }, { 100.0f, 1.0f, true },  { 100.0f, 180.0f, true }, { 100.0f, 359.0f, true },
    };

    for (const auto& c : cases)
    {
        ProcessingComponent screen;
        screen.setSize (1055, 770);
        screen.displayedProgress = c.progress;
        const auto image = nelvaro::test::paintComponent (screen);

        for (const float radius : { 170.0f, 180.0f, 190.0f })
        {
            const auto p = ringPoint (1055, 770, c.degrees, radius);
            EXPECT_EQ (image.getPixelAt (p.x, p.y) == accent, c.accentExpected)
                << c.progress << "% at " << c.degrees << " degrees, radius " << radius << ": "
                << image.getPixelAt (p.x, p.y);
        }
    }
}

TEST (ProcessingScreen, DiscTrackTextsAndFadedPicture)
{
    ProcessingComponent screen;
    screen.setSize (1055, 770);

    // At 100 % the picture is gone: the plain ground, the disc at half black.
    screen.displayedProgress = 100.0f;
    const auto done = nelvaro::test::paintComponent (screen);
    EXPECT_EQ (done.getPixelAt (0, 0), background);
    EXPECT_EQ (done.getPixelAt (1054, 769), background);
    EXPECT_TRUE (nelvaro::test::near (done.getPixelAt (527 - 100, 415 - 100), juce::Colour (0xff121314)))
        << done.getPixelAt (427, 315);

    // At 0 % the track: 0x33 text colour over the half-black disc.
    screen.displayedProgress = 0.0f;
    const auto start = nelvaro::test::paintComponent (screen);
    const auto onTrack = ringPoint (1055, 770, 90.0f);
    const auto under = start.getPixelAt (onTrack.x - 30, onTrack.y); // disc only, 150 from the centre
    EXPECT_TRUE (nelvaro::test::near (start.getPixelAt (onTrack.x, onTrack.y),
                                      under.overlaidWith (juce::Colour (0x33f8f6f4)), 2))
        << start.getPixelAt (onTrack.x, onTrack.y);

    // The picture shows at 0 % and not at 100 %.
    const juce::Rectangle<int> lowerLeft (100, 560, 200, 150);
    EXPECT_GT (nelvaro::test::meanBrightness (start, lowerLeft), nelvaro::test::meanBrightness (done, lowerLeft) + 2);
    EXPECT_NEAR (nelvaro::test::meanBrightness (done, lowerLeft), (0x24 + 0x26 + 0x28) / 3.0, 0.5);

    // The status text in the accent colour, centred in its box under the ring's centre.
    const auto isAccent = [] (juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 80; };
    const auto status = nelvaro::test::boundsOfPixels (start.getClippedImage ({ 367, 255, 320, 320 }), isAccent)
                            .translated (367, 255);
    EXPECT_FALSE (status.isEmpty());
    EXPECT_NEAR (status.getCentreX(), 527, 3) << status.toString();
    EXPECT_NEAR (status.getCentreY(), 415, 4) << status.toString();
}

TEST (ProcessingScreen, FileNameUnderTheStatusOnlyWhenSetAndCutToItsBox)
{
    ProcessingComponent screen;
    screen.setSize (1055, 770);
    screen.displayedProgress = 100.0f;

    const juce::Rectangle<int> nameBox (347, 451, 360, 24); // (cx - 180, cy + 36, 360, 24)
    const juce::Rectangle<int> wideBand (0, 451, 1055, 24);
    // The name: the text colour at alpha 0.4 over the dark disc.
    const auto isName = [] (juce::Colour c) { return c.getRed() > 80 && c.getRed() < 130 && c.getGreen() > 80; };

    const auto empty = nelvaro::test::paintComponent (screen);
    EXPECT_EQ (nelvaro::test::countPixels (empty, wideBand, isName), 0);

    screen.fileName = "interview.wav";
    const auto named = nelvaro::test::paintComponent (screen);
    EXPECT_GT (nelvaro::test::countPixels (named, nameBox, isName), 20);

    screen.fileName = juce::String::repeatedString ("a very long file name ", 20) + ".wav";
    const auto longName = nelvaro::test::paintComponent (screen);
    const auto inked = nelvaro::test::boundsOfPixels (longName.getClippedImage (wideBand), isName);
    EXPECT_GE (inked.getX(), 347);
    EXPECT_LE (inked.getRight(), 707);
    EXPECT_GT (inked.getWidth(), 300);
}

TEST (ProcessingScreen, RingStaysCentredWhenResized)
{
    ProcessingComponent screen;
    screen.displayedProgress = 100.0f;

    for (const auto& [w, h] : { std::pair { 916, 660 }, { 1600, 900 } })
    {
        screen.setSize (w, h);
        const auto image = nelvaro::test::paintComponent (screen);

        for (const float degrees : { 0.0f, 90.0f, 180.0f, 270.0f })
        {
            const auto p = ringPoint (w, h, degrees);
            EXPECT_EQ (image.getPixelAt (p.x, p.y), accent) << w << "x" << h << " at " << degrees;
        }
    }
}
