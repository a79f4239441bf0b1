#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The application's one top-level window. It holds MainComponent as its
    content, turns the user's close request into a quit of the application and
    passes a file named on the command line to the content. The custom frame
    (platform/window_frame.h) lets the content cover the whole window. */
class MainWindow : public juce::DocumentWindow
{
public:
    /** A window named name, with the application's dark background and the
        minimise, maximise and close buttons; placed on the desktop unless
        addToDesktop is false (a window kept off screen). */
    explicit MainWindow (const juce::String& name, bool addToDesktop = true);
    ~MainWindow() override;

    /** Quits the application; the window is deleted at shutdown. */
    void closeButtonPressed() override;

    /** When the window gets the keyboard focus (back from a dialog or an
        alert that has closed), it hands it on to the screen that takes keys,
        so that the screen's keys work again; no button gets it from here. */
    void focusGained (FocusChangeType cause) override;

    /** Keyboard focus goes to a control only by the keyboard or by a click on
        the control itself: a click elsewhere (a caption button, the title
        bar, a screen's background) or a focused child that goes away leaves
        it with the window instead of handing it to the first button of the
        content, whose focus outline would then show though the keyboard was
        never used. */
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;

    /** Hands the file to the content as if it had been dropped on the window;
        does nothing before mainComponent is set. */
    void openFile (const juce::File& file);

    /** The content fills the whole window: the frame lies outside it or over
        its edges, never beside it. */
    juce::BorderSize<int> getBorderThickness() override;
    juce::BorderSize<int> getContentComponentBorder() override;

    /** The content; not owning (the window owns it through setContentOwned).
        Empty until the application sets it. */
    MainComponent* mainComponent = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
