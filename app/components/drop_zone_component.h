#pragma once

#include "app/components/scaled_picture.h"
#include "app/look_and_feel/pill_button_look_and_feel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/** The first screen: waits for an audio file. Shows the logo text, the
    product name and the prompt over the speckle picture, accepts .wav, .mp3
    and .flac files dragged onto it (tinting itself while such a drag is
    over it; none while a modal window such as the chooser is open) and
    offers a button that opens a file chooser. Whichever way a file arrives,
    it goes to onFileSelected. */
class DropZoneComponent : public juce::Component,
                          public juce::FileDragAndDropTarget,
                          public juce::Timer
{
public:
    DropZoneComponent();
    ~DropZoneComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    void timerCallback() override;

    /** Receives the first dropped file, or the file chosen in the chooser. The
        owner may delete this component inside the call. */
    std::function<void (const juce::File&)> onFileSelected;

    /** Whether a path names an accepted audio file, judged by its extension
        alone (".wav", ".mp3", ".flac", any case). */
    static bool hasAcceptedExtension (const juce::String& path);

private:
    friend struct DropZoneTestAccess;

    void openFileBrowser();

    bool isDragOver = false;
    juce::Image backgroundImage;
    juce::Font logoFont, titleFont, promptFont, orFont;
    PillButtonLookAndFeel buttonLookAndFeel;
    juce::TextButton browseButton;
    std::unique_ptr<juce::FileChooser> chooser;

    ScaledPicture scaledBackground;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DropZoneComponent)
};
