#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The content of the main window: for now a dark surface that shows the name
    of the file it was last handed, with a title strip along the top that moves
    the window (a double click maximises or restores it). */
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    friend class MainWindow;

    /** Opens a file dropped on the window, picked or named on the command line. */
    void onFileDrop (const juce::File& file);

    static constexpr int titleStripHeight = 60;

    juce::File lastFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
