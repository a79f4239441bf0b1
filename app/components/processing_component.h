#pragma once

#include "app/components/scaled_picture.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The screen shown while the analysis thread works on a file: the logo text
    and the product name, a progress ring with the status text and the file
    name inside it, over the speckle picture, which fades away as the analysis
    advances. The ring eases towards progressPercent every 16 ms; the owner
    writes the three public members, which repaint nothing by themselves. */
class ProcessingComponent : public juce::Component,
                            public juce::Timer
{
public:
    ProcessingComponent();
    ~ProcessingComponent() override;

    void paint (juce::Graphics&) override;
    void timerCallback() override;

    /** The last percentage that the analysis reported (0 to 100). */
    int progressPercent = 0;
    /** The percentage the ring shows, eased towards progressPercent. */
    float displayedProgress = 0.0f;
    /** The status line inside the ring. */
    juce::String statusText = "Initializing...";
    /** The opened file's name, without folders; nothing is drawn when empty. */
    juce::String fileName;

private:
    juce::Image backgroundImage;
    juce::Font logoFont, titleFont, statusFont, fileNameFont;

    ScaledPicture scaledBackground;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessingComponent)
};
