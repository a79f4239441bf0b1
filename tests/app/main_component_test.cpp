// MainComponent off-screen: layout, screens and their replacement, the
// update dot, the analysis callbacks and the alive flag that guards them.
#include "app/main_component.h"
#include "tests/app/main_component_test_access.h"
#include "tests/app/ui_test_support.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>



namespace
{
using Access = MainComponentTestAccess;
using AppState = MainComponent::AppState;

using nelvaro::test::pumpUntil;
} // namespace

TEST (MainComponent, StartsOnTheDropZoneUnderTheTitleBarAndMenuButton)
{
    MainComponent m;

    EXPECT_EQ (m.getWidth(), 1055);
    EXPECT_EQ (m.getHeight(), 770);
    EXPECT_EQ (Access::state (m), AppState::drop);
    ASSERT_NE (Access::dropZone (m), nullptr);
    EXPECT_EQ (Access::processingScreen (m), nullptr);

    // Without the custom frame the caption band counts as 32 high.
    EXPECT_EQ (Access::dropZone (m)->getBounds(), juce::Rectangle<int> (0, 0, 1055, 770));
    EXPECT_EQ (Access::dragArea (m).getBounds(), juce::Rectangle<int> (0, 0, 1055, 60));
    EXPECT_EQ (Access::menuButton (m).getBounds(), juce::Rectangle<int> (849, -2, 60, 36));
    EXPECT_EQ (Access::captionButtons (m).getBounds(), juce::Rectangle<int> (917, 0, 138, 32));
    EXPECT_EQ (Access::menuButton (m).getButtonText(), "menu");
    EXPECT_FALSE (Access::menuButton (m).getWantsKeyboardFocus());

    // Stacking, back to front: the screen, the drag area, the caption
    // buttons, the menu button; presses on the caption buttons never reach
    // the drag area.
    EXPECT_LT (m.getIndexOfChildComponent (Access::dropZone (m)), m.getIndexOfChildComponent (&Access::dragArea (m)));
    EXPECT_LT (m.getIndexOfChildComponent (&Access::dragArea (m)),
               m.getIndexOfChildComponent (&Access::captionButtons (m)));
    EXPECT_LT (m.getIndexOfChildComponent (&Access::captionButtons (m)),
               m.getIndexOfChildComponent (&Access::menuButton (m)));
    m.setVisible (true);
    EXPECT_EQ (m.getComponentAt (1000, 10), &Access::captionButtons (m).maximiseButton);
    EXPECT_EQ (m.getComponentAt (900, 40), &Access::dragArea (m));

    // The layout follows the size; the menu button keeps 206 from the right.
    m.setSize (1600, 900);
    EXPECT_EQ (Access::dropZone (m)->getBounds(), juce::Rectangle<int> (0, 0, 1600, 900));
    EXPECT_EQ (Access::dragArea (m).getBounds(), juce::Rectangle<int> (0, 0, 1600, 60));
    EXPECT_EQ (Access::menuButton (m).getX(), 1600 - 206);
    EXPECT_EQ (Access::captionButtons (m).getBounds(), juce::Rectangle<int> (1600 - 138, 0, 138, 32));
}

TEST (MainComponent, InstallsItsLookAsTheDefaultAndRemovesItAgain)
{
    {
        MainComponent m;
        EXPECT_NE (dynamic_cast<NelvaroLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
        EXPECT_NE (dynamic_cast<NelvaroLookAndFeel*> (&m.getLookAndFeel()), nullptr);
        EXPECT_NE (dynamic_cast<FlatButtonLookAndFeel*> (&Access::menuButton (m).getLookAndFeel()), nullptr);
    }

    EXPECT_EQ (dynamic_cast<NelvaroLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST (MainComponent, CrashBannerTakesTheBottom36Pixels)
{
    MainComponent m;
    auto& banner = Access::crashBanner (m);
    banner = std::make_unique<CrashBannerComponent>();
    m.addAndMakeVisible (*banner);
    m.resized();

    EXPECT_EQ (banner->getBounds(), juce::Rectangle<int> (0, 734, 1055, 36));
    EXPECT_EQ (Access::dropZone (m)->getBounds(), juce::Rectangle<int> (0, 0, 1055, 734));

    // A new screen keeps the banner in front of it.
    Access::setState (m, AppState::processing);
    EXPECT_EQ (Access::processingScreen (m)->getBounds(), juce::Rectangle<int> (0, 0, 1055, 734));
    EXPECT_GT (m.getIndexOfChildComponent (banner.get()), m.getIndexOfChildComponent (Access::processingScreen (m)));

    // Gone: the screen fills the height again.
    m.removeChildComponent (banner.get());
    banner.reset();
    m.resized();
    EXPECT_EQ (Access::processingScreen (m)->getBounds(), juce::Rectangle<int> (0, 0, 1055, 770));

    // A banner smaller than its 36 pixels: a very low window.
    banner = std::make_unique<CrashBannerComponent>();
    m.addAndMakeVisible (*banner);
    m.setSize (1055, 20);
    EXPECT_EQ (banner->getBounds(), juce::Rectangle<int> (0, 0, 1055, 20));
    m.removeChildComponent (banner.get());
}

TEST (MainComponent, SetStateReplacesTheScreen)
{
    MainComponent m;

    struct Step
    {
        AppState state;
        bool drop, processing;
    };

    const Step steps[] = {
        { AppState::processing, false, true },
        { AppState::drop, true, false },
        { AppState::drop, true, false }, // the same state again: a fresh screen
        { AppState::results, false, false },
        { AppState::processing, false, true },
    };

    juce::Component* previous = Access::dropZone (m);
    previous->getProperties().set ("old", true);

    for (const auto& step : steps)
    {
        Access::setState (m, step.state);
        EXPECT_EQ (Access::state (m), step.state);
        EXPECT_EQ (Access::dropZone (m) != nullptr, step.drop);
        EXPECT_EQ (Access::processingScreen (m) != nullptr, step.processing);

        EXPECT_EQ (Access::resultsScreen (m) != nullptr, step.state == AppState::results);

        // Exactly one screen child, at the back, and never the previous one.
        juce::Component* screen = Access::dropZone (m) != nullptr ? (juce::Component*) Access::dropZone (m)
                                  : Access::processingScreen (m) != nullptr ? (juce::Component*) Access::processingScreen (m)
                                                                            : (juce::Component*) Access::resultsScreen (m);
        int screens = 0;
        for (auto* child : m.getChildren())
            if (dynamic_cast<DropZoneComponent*> (child) != nullptr || dynamic_cast<ProcessingComponent*> (child)
                || dynamic_cast<ResultsComponent*> (child) != nullptr)
                ++screens;

        EXPECT_EQ (screens, 1);
        ASSERT_NE (screen, nullptr);
        EXPECT_EQ (m.getIndexOfChildComponent (screen), 0);
        EXPECT_TRUE (screen->isVisible());
        EXPECT_FALSE (screen->getProperties().contains ("old"));
        screen->getProperties().set ("old", true);

        EXPECT_EQ (m.getChildren().getLast(), &Access::menuButton (m));
    }
}

TEST (MainComponent, UpdateDotSitsInTheMenuButtonsTopRightCorner)
{
    MainComponent m;
    const auto image = nelvaro::test::paintInto (1055, 770, [&] (juce::Graphics& g) {
        Access::paintUpdateDot (m, g);
    });

    // Menu button (849, -2, 60, 36), right edge 909: the dot spans x 899..907, y 0..8.
    const auto dot = nelvaro::test::boundsOfPixels (image, [] (juce::Colour c) { return c.getAlpha() > 0; });
    EXPECT_EQ (dot.toString(), juce::Rectangle<int> (899, 0, 8, 8).toString());
    EXPECT_EQ (image.getPixelAt (903, 4), juce::Colour (0xffff2055));

    // Without a newer version nothing is drawn over the children.
    const auto over = nelvaro::test::paintInto (1055, 770, [&] (juce::Graphics& g) { m.paintOverChildren (g); });
    EXPECT_EQ (over.getPixelAt (903, 4).getAlpha(), 0);
}

TEST (MainComponent, OpeningAFileShowsItsNameAndTheProgressOfItsAnalysis)
{
    nelvaro::test::PrivateTempFolder temp;
    const auto file = nelvaro::test::writeToneWav (temp.folder.getChildFile ("a recording.wav"), 1, 44100);
    MainComponent m;

    Access::onFileDrop (m, file);
    ASSERT_EQ (Access::state (m), AppState::processing);
    auto* screen = Access::processingScreen (m);
    ASSERT_NE (screen, nullptr);
    EXPECT_EQ (screen->fileName, "a recording.wav");
    EXPECT_EQ (screen->statusText, "Initializing...");
    EXPECT_EQ (screen->progressPercent, 0);

    // The working copy goes to a new "nelvaro_<ms>" folder in the temp folder.
    auto* processor = Access::processor (m);
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (processor->inputPath, file.getFullPathName().toStdString());
    const juce::File outputDir (juce::String::fromUTF8 (processor->outputDir.c_str()));
    EXPECT_EQ (outputDir.getParentDirectory(), temp.folder);
    EXPECT_TRUE (outputDir.getFileName().startsWith ("nelvaro_"));
    EXPECT_TRUE (outputDir.getFileName().substring (8).containsOnly ("0123456789"));
    EXPECT_TRUE (outputDir.isDirectory());

    // When the analysis ends the results screen shows the kept result.
    ASSERT_TRUE (pumpUntil ([&] { return Access::state (m) == AppState::results; }));
    EXPECT_EQ (Access::lastResult (m).numSamples, 44100);
    EXPECT_NE (Access::resultsScreen (m), nullptr);
}

TEST (MainComponent, FileNameIsTheTextAfterTheLastSlash)
{
    nelvaro::test::PrivateTempFolder temp;
    MainComponent m;

    for (const auto& [path, name] : { std::pair<juce::String, juce::String> { "/a/b/c d.wav", "c d.wav" },
                                      { "/a/b\\c.wav", "b\\c.wav" },
                                      { "/x.flac", "x.flac" } })
    {
        Access::onFileDrop (m, juce::File (path));
        ASSERT_NE (Access::processingScreen (m), nullptr);
        EXPECT_EQ (Access::processingScreen (m)->fileName, name);
    }
}

TEST (MainComponent, CallbacksThatArriveAfterItIsGoneDoNothing)
{
    nelvaro::test::PrivateTempFolder temp;
    const auto file = nelvaro::test::writeToneWav (temp.folder.getChildFile ("late.wav"), 1, 44100);

    nelvaro::ProgressCallback progress;
    nelvaro::CompletionCallback completion;
    nelvaro::ErrorCallback error;

    {
        MainComponent m;
        Access::onFileDrop (m, file);
        auto* processor = Access::processor (m);
        progress = processor->onProgress;
        completion = processor->onComplete;
        error = processor->onError;

        // While the component lives they reach it.
        progress (37, "analyzing...");
        EXPECT_EQ (Access::processingScreen (m)->progressPercent, 37);
        EXPECT_EQ (Access::processingScreen (m)->statusText, "analyzing...");
    }

    // The component, its screens and its processor are gone: the copies and
    // the reports the thread posted before it stopped find the flag cleared.
    progress (50, "analyzing...");
    completion (nelvaro::ProcessResult {});
    error ("Cannot open audio file: late.wav"); // would show an alert window
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    SUCCEED();
}

TEST (MainComponent, DialogsCoverItWhenResizedAndStayInFrontOfANewScreen)
{
    MainComponent m;
    auto& actions = Access::menuActions (m);
    actions.showAboutDialog();
    actions.showUpdateDialog ({});
    auto* about = actions.getAboutDialog();
    auto* update = actions.getUpdateDialog();
    ASSERT_NE (about, nullptr);
    ASSERT_NE (update, nullptr);

    m.setSize (1400, 900);
    EXPECT_EQ (about->getBounds(), juce::Rectangle<int> (0, 0, 1400, 900));
    EXPECT_EQ (update->getBounds(), juce::Rectangle<int> (0, 0, 1400, 900));

    // A new screen goes behind the menu button, and the dialogs stay in
    // front of everything, the update dialog frontmost.
    Access::setState (m, AppState::processing);
    const int n = m.getNumChildComponents();
    EXPECT_EQ (m.getChildComponent (n - 1), update);
    EXPECT_EQ (m.getChildComponent (n - 2), about);
    EXPECT_LT (m.getIndexOfChildComponent (Access::processingScreen (m)),
               m.getIndexOfChildComponent (&Access::menuButton (m)));
    EXPECT_LT (m.getIndexOfChildComponent (&Access::menuButton (m)), m.getIndexOfChildComponent (about));

    Access::setState (m, AppState::drop);
}
