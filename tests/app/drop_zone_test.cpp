// The drop zone off-screen: which drags it accepts, what a drop hands on,
// the tint while a drag is over it, its layout and its pixels.
#include "app/components/drop_zone_component.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

struct DropZoneTestAccess
{
    static bool isDragOver (DropZoneComponent& d) { return d.isDragOver; }
    static void setDragOver (DropZoneComponent& d, bool over) { d.isDragOver = over; }
    static juce::TextButton& browseButton (DropZoneComponent& d) { return d.browseButton; }
    static juce::Image& backgroundImage (DropZoneComponent& d) { return d.backgroundImage; }
};

namespace
{
using Access = DropZoneTestAccess;

const juce::Colour accent (0xffff2055);
const juce::Colour background (0xff242628);

// Text pixels: the text colour (or the button's white) at nearly full
// strength. The picture never gets this bright: its lightest speckle at
// opacity 0.6 stays below 170.
bool isTextPixel (juce::Colour c)
{
    return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200;
}
} // namespace

TEST (DropZone, AcceptsDragsHoldingAnAudioFileByItsExtension)
{
    struct Case
    {
        juce::StringArray files;
        bool accepted;
    };

    const Case cases[] = {
        { { "/music/take.wav" }, true },
        { { "/music/TAKE.WAV" }, true },  // case does not matter
        { { "/music/take.Mp3" }, true },
        { { "/music/take.flac" }, true },
        { { "/music/take.wave" }, false },
        { { "/music/take.wav.zip" }, false },
        { { "/music/take" }, false },     // no dot
        { { "/music/.wav/take" }, false }, // the dot belongs to a folder
        { { "/music/notes.txt", "/music/take.wav" }, true }, // one is enough
        { { "/music/notes.txt", "/music/cover.png" }, false },
        { { "/music/a folder" }, false },
        { { "/music/folder.flac" }, true }, // only names count, folder or not
        { {}, false },
    };

    DropZoneComponent dropZone;

    for (const auto& c : cases)
        EXPECT_EQ (dropZone.isInterestedInFileDrag (c.files), c.accepted) << c.files.joinIntoString (", ");
}

TEST (DropZone, RefusesEveryDragWhileAModalComponentHoldsTheApplication)
{
    // The file chooser or an alert: the framework would deliver no drop and
    // no end of the drag, and the tint would stay.
    DropZoneComponent dropZone;
    juce::Component modal;
    modal.enterModalState (false);
    EXPECT_FALSE (dropZone.isInterestedInFileDrag ({ "/music/take.wav" }));

    modal.exitModalState (0);
    EXPECT_TRUE (dropZone.isInterestedInFileDrag ({ "/music/take.wav" }));
}

TEST (DropZone, DropHandsOnTheFirstFileOnceAndClearsTheTint)
{
    DropZoneComponent dropZone;
    juce::Array<juce::File> handed;
    dropZone.onFileSelected = [&] (const juce::File& f) { handed.add (f); };

    dropZone.fileDragEnter ({ "/music/notes.txt", "/music/take.wav" }, 10, 10);
    EXPECT_TRUE (Access::isDragOver (dropZone));

    // The first file goes on, whatever its extension; processing reports it.
    dropZone.filesDropped ({ "/music/notes.txt", "/music/take.wav" }, 10, 10);
    EXPECT_FALSE (Access::isDragOver (dropZone));
    ASSERT_EQ (handed.size(), 1);
    EXPECT_EQ (handed[0], juce::File ("/music/notes.txt"));

    // Entering and leaving without a drop hands nothing on.
    dropZone.fileDragEnter ({ "/music/take.wav" }, 10, 10);
    EXPECT_TRUE (Access::isDragOver (dropZone));
    dropZone.fileDragExit ({ "/music/take.wav" });
    EXPECT_FALSE (Access::isDragOver (dropZone));

    dropZone.filesDropped ({}, 10, 10);
    EXPECT_EQ (handed.size(), 1);

    // Without a receiver a drop does nothing.
    dropZone.onFileSelected = nullptr;
    dropZone.filesDropped ({ "/music/take.wav" }, 10, 10);
}

TEST (DropZone, OwnerMayDeleteItInsideTheCallback)
{
    auto dropZone = std::make_unique<DropZoneComponent>();
    juce::File handed;
    dropZone->onFileSelected = [&] (const juce::File& f) {
        dropZone.reset(); // as the main component does when it leaves the drop state
        handed = f;
    };

    dropZone->filesDropped ({ "/music/take.wav" }, 10, 10);
    EXPECT_EQ (dropZone, nullptr);
    EXPECT_EQ (handed, juce::File ("/music/take.wav"));
}

TEST (DropZone, ButtonAndTextsFollowTheHeight)
{
    DropZoneComponent dropZone;
    const auto& button = Access::browseButton (dropZone);

    for (const auto& [height, y] : { std::pair { 600, 506 }, { 770, 676 }, { 601, 507 } })
    {
        dropZone.setSize (1055, height);
        EXPECT_EQ (button.getBounds(), juce::Rectangle<int> (82, y, 196, 42)) << height;
    }

    EXPECT_EQ (button.getButtonText(), "open file browser");
    EXPECT_EQ (button.findColour (juce::TextButton::buttonColourId), accent);
    EXPECT_EQ (button.findColour (juce::TextButton::textColourOffId), juce::Colours::white);
    EXPECT_NE (dynamic_cast<PillButtonLookAndFeel*> (&button.getLookAndFeel()), nullptr);
}

TEST (DropZone, PaintsTextsInTheirBoxesOverThePicture)
{
    DropZoneComponent dropZone;
    dropZone.setSize (1055, 770);
    const auto image = nelvaro::test::paintComponent (dropZone);

    // Every text pixel lies in one of the text boxes or the button.
    const juce::Rectangle<int> boxes[] = {
        { 48, 48, 300, 40 },   // "corvane"
        { 48, 123, 500, 100 }, // "Nelvaro"
        { 48, 616, 600, 50 },  // "Drop an audio file..."
        { 48, 676, 28, 42 },   // "or"
        { 82, 676, 196, 42 },  // the button's text
    };

    juce::RectangleList<int> allowed;
    for (const auto& box : boxes)
    {
        allowed.add (box);
        EXPECT_GT (nelvaro::test::countPixels (image, box, isTextPixel), 20) << box.toString();
    }

    int outside = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (isTextPixel (image.getPixelAt (x, y)) && ! allowed.containsPoint ({ x, y }))
                ++outside;
    EXPECT_EQ (outside, 0);

    // The texts sit left-aligned at x 48 and centred vertically in their boxes.
    const auto title = nelvaro::test::boundsOfPixels (image.getClippedImage ({ 0, 123, 600, 100 }), isTextPixel);
    EXPECT_NEAR (title.getX(), 48, 4);
    EXPECT_NEAR (title.getCentreY(), 50, 12);

    // The pill, 4 pixels inside the button at rest, in the accent colour.
    EXPECT_EQ (image.getPixelAt (100, 697), accent);
    EXPECT_NE (image.getPixelAt (100, 678), accent);

    // The picture: lighter below the centre than in the top left corner, where
    // the ground shows nearly bare.
    const double corner = nelvaro::test::meanBrightness (image, { 400, 0, 100, 40 });
    const double middle = nelvaro::test::meanBrightness (image, { 480, 400, 100, 100 });
    EXPECT_GT (middle, corner + 3.0);
    EXPECT_LT (corner, 0x26 + 6);
}

TEST (DropZone, TintedWhileAnAcceptedDragIsOver)
{
    DropZoneComponent dropZone;
    dropZone.setSize (1055, 770);
    const auto plain = nelvaro::test::paintComponent (dropZone);
    Access::setDragOver (dropZone, true);
    const auto tinted = nelvaro::test::paintComponent (dropZone);

    for (const auto& p : { juce::Point<int> (1000, 300), juce::Point<int> (5, 760), juce::Point<int> (527, 415) })
    {
        const auto expected = plain.getPixelAt (p.x, p.y).overlaidWith (juce::Colour (0x14ff2055));
        EXPECT_TRUE (nelvaro::test::near (tinted.getPixelAt (p.x, p.y), expected, 2))
            << tinted.getPixelAt (p.x, p.y) << " expected " << expected;
        EXPECT_GT (tinted.getPixelAt (p.x, p.y).getRed(), plain.getPixelAt (p.x, p.y).getRed());
    }
}

TEST (DropZone, WithoutThePictureThePlainGround)
{
    DropZoneComponent dropZone;
    Access::backgroundImage (dropZone) = juce::Image();
    dropZone.setSize (1055, 770);
    const auto image = nelvaro::test::paintComponent (dropZone);

    for (const auto& p : { juce::Point<int> (1000, 300), juce::Point<int> (600, 500), juce::Point<int> (0, 769) })
        EXPECT_EQ (image.getPixelAt (p.x, p.y), background);
}

TEST (DropZone, ButtonHoverRestsOnceBackAtZero)
{
    DropZoneComponent dropZone;
    dropZone.setSize (1055, 770);
    auto& button = Access::browseButton (dropZone);
    const auto repaints = nelvaro::test::countRepaints (dropZone);

    // Idle: the ticks repaint nothing, neither the button nor the screen.
    for (int tick = 0; tick < 10; ++tick)
        dropZone.timerCallback();
    EXPECT_EQ (*repaints, 0);
    EXPECT_FALSE (button.getProperties().contains ("hoverAnim"));

    button.getProperties().set ("hoverAnim", 1.0);

    // The mouse is not over it: 22 ticks of 33 ms bring it back to 0, each
    // repainting the button.
    for (int tick = 0; tick < 21; ++tick)
        dropZone.timerCallback();
    EXPECT_GT ((double) button.getProperties()["hoverAnim"], 0.0);

    dropZone.timerCallback();
    EXPECT_EQ ((double) button.getProperties()["hoverAnim"], 0.0);
    EXPECT_EQ (*repaints, 22);

    dropZone.timerCallback();
    EXPECT_EQ (*repaints, 22);
    EXPECT_TRUE (dropZone.isTimerRunning());
    EXPECT_EQ (dropZone.getTimerInterval(), 33);
}
