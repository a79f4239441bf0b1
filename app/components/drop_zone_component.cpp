#include "app/components/drop_zone_component.h"

#include "app/components/screen_header.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"

namespace
{
const juce::StringArray acceptedExtensions { ".wav", ".mp3", ".flac" };
const juce::String chooserPatterns = "*.wav;*.mp3;*.flac";
} // namespace

DropZoneComponent::DropZoneComponent()
{
    setOpaque (true);

    backgroundImage = loadSpecklePicture();

    const auto blackCondensed = makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed);
    const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
    logoFont = fontOf (blackCondensed, 41.6f);
    titleFont = fontOf (blackCondensed, 83.4f);
    promptFont = fontOf (blackCondensed, 42.0f);
    orFont = fontOf (regular, 19.0f);
    buttonLookAndFeel.font = fontOf (regular, 18.0f);

    browseButton.setButtonText ("open file browser");
    browseButton.setColour (juce::TextButton::buttonColourId, palette::accent);
    browseButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    browseButton.setLookAndFeel (&buttonLookAndFeel);
    browseButton.onClick = [this] { openFileBrowser(); };
    addAndMakeVisible (browseButton);

    startTimer (33);
}

DropZoneComponent::~DropZoneComponent()
{
    stopTimer();
    browseButton.setLookAndFeel (nullptr);
}

void DropZoneComponent::paint (juce::Graphics& g)
{
    const auto h = (float) getHeight();

    scaledBackground.drawOnGround (g, palette::windowBackground, backgroundImage, getWidth(), getHeight(), 0.6f);

    if (isDragOver)
        g.fillAll (palette::accent.withAlpha (0.08f));

    drawLogoAndProductName (g, logoFont, titleFont);

    g.setColour (palette::text);
    g.setFont (promptFont);
    g.drawText ("Drop an audio file...", 48, (int) (h - 64.0f - 90.0f), 600, 50, juce::Justification::centredLeft,
                true);
    g.setFont (orFont);
    g.drawText ("or", 48, (int) (h - 64.0f - 90.0f + 60.0f), 28, 42, juce::Justification::centredLeft, true);
}

void DropZoneComponent::resized()
{
    browseButton.setBounds (82, (int) ((float) getHeight() - 64.0f - 90.0f + 60.0f), 196, 42);
}

bool DropZoneComponent::hasAcceptedExtension (const juce::String& path)
{
    const int dot = path.lastIndexOfChar ('.');
    const int separator = path.lastIndexOfChar (juce::File::getSeparatorChar());

    if (dot < 0 || dot < separator)
        return false;

    return acceptedExtensions.contains (path.substring (dot).toLowerCase());
}

bool DropZoneComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    // While a modal window (the file chooser, an alert) holds the application
    // the framework delivers no drop here, and does not say when the drag
    // ends either: a drag taken now would leave the tint on for good.
    if (isCurrentlyBlockedByAnotherModalComponent())
        return false;

    for (const auto& f : files)
        if (hasAcceptedExtension (f))
            return true;

    return false;
}

void DropZoneComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    isDragOver = true;
    repaint();
}

void DropZoneComponent::fileDragExit (const juce::StringArray&)
{
    isDragOver = false;
    repaint();
}

void DropZoneComponent::filesDropped (const juce::StringArray& files, int, int)
{
    isDragOver = false;
    repaint();

    if (files.isEmpty() || onFileSelected == nullptr)
        return;

    // The owner usually deletes this component inside the call: call a copy,
    // and touch nothing of this component afterwards.
    const auto callback = onFileSelected;
    callback (juce::File (files[0]));
}

void DropZoneComponent::timerCallback()
{
    updatePillHover (browseButton);
}

void DropZoneComponent::openFileBrowser()
{
    // The folder of the last chosen file, for every drop zone of this run.
    static juce::File lastFolder;

    // The framework's own chooser, not zenity or kdialog: it is drawn in the
    // application's dark look on every desktop and needs no helper program.
    chooser = std::make_unique<juce::FileChooser> ("Select an audio file", lastFolder, chooserPatterns, false);

    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& fc) {
                              const auto file = fc.getResult();

                              if (! file.existsAsFile())
                                  return;

                              lastFolder = file.getParentDirectory();

                              if (onFileSelected == nullptr)
                                  return;

                              // As for a drop: the owner may delete this component inside the call.
                              const auto callback = onFileSelected;
                              callback (file);
                          });
}
