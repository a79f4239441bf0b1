/*
 * Checks that MainWindow's content fills the window as it resizes, and that openFile only reaches
 * the content once the window's mainComponent points at it.
 */
#include "app/main_component.h"
#include "app/main_window.h"
#include "support/captured_diagnostics.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

TEST (MainWindow, ContentCoversTheWholeWindow)
{
    MainWindow window ("Nelvaro", false);
    auto* content = new MainComponent();
    window.setContentOwned (content, true);

    EXPECT_EQ (window.getBounds().getWidth(), 1055);
    EXPECT_EQ (window.getBounds().getHeight(), 770);
    EXPECT_EQ (content->getBounds(), window.getLocalBounds());

    window.setSize (1200, 900);
    EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 1200, 900));
}

TEST (MainWindow, OpenFileReachesTheContentOnlyOnceItIsSet)
{
    nelvaro::test::PrivateTempFolder temp; // opening makes a working-copy folder
    MainWindow window ("Nelvaro", false);
    auto* content = new MainComponent();
    window.setContentOwned (content, true);
    const juce::File file ("/tmp/anything.wav");

    {
        nelvaro::test::CapturedDiagnostics diagnostics;
        // mainComponent is not set yet, so this call must produce no diagnostic at all, although
        // content is already owned.
        window.openFile (file);
        EXPECT_EQ (diagnostics.text(), "");
    }

    // Only this assignment links openFile to the content; setContentOwned alone does not.
    window.mainComponent = content;
    // The message must appear in the diagnostics alone, not on standard output.
    testing::internal::CaptureStdout();
    nelvaro::test::CapturedDiagnostics diagnostics;
    window.openFile (file);
    EXPECT_EQ (diagnostics.text(), "Opening file: /tmp/anything.wav\n");
    EXPECT_EQ (testing::internal::GetCapturedStdout(), ""); // standard output stays clean
}
