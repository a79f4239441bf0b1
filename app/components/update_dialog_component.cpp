/*
 * Builds a modal dialog that shows the outcome of an update check from a title, a message and
 * whether an update exists. Modality, the backdrop, presses outside the panel and keys are left to
 * dialog_overlay. The constructor sets the fonts, the pill look-and-feels and the click handlers.
 * resized places the buttons from the component's centre so that they sit on the panel that
 * panel() gets from dialog_overlay. A 33 ms timer calls updatePillHover on both buttons.
 */
#include "app/components/update_dialog_component.h"

#include "app/components/dialog_overlay.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"

UpdateDialogComponent::UpdateDialogComponent (const juce::String& titleText, const juce::String& messageText,
                                              bool withUpdate)
    : title (titleText),
      message (messageText),
      updateAvailable (withUpdate)
{
    // Not opaque, so the parent is painted beneath the darkened backdrop.
    setOpaque (false);
    // Takes every press on the whole overlay, so a press outside the panel reaches mouseDown and
    // not the components below.
    setInterceptsMouseClicks (true, true);

    // What a screen reader says of the dialog.
    setTitle (title);
    setDescription (message);

    const auto blackCondensed = makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed);
    const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
    titleFont = fontOf (blackCondensed, 36.0f);
    messageFont = fontOf (regular, 15.0f);
    downloadLookAndFeel.font = fontOf (regular, 19.0f);
    laterLookAndFeel.font = fontOf (regular, 19.0f);

    downloadButton.setButtonText ("Download");
    downloadButton.setColour (juce::TextButton::buttonColourId, palette::accent);
    downloadButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    downloadButton.setLookAndFeel (&downloadLookAndFeel);
    // The lambda reads onDownload only at click time, so the owner may set it after construction.
    downloadButton.onClick = [this] { dialog_overlay::request (onDownload); };

    // Without an update the download button is never added, so it is neither shown nor laid out.
    if (updateAvailable)
        addAndMakeVisible (downloadButton);

    laterButton.setButtonText (updateAvailable ? "Later" : "OK");
    laterButton.setColour (juce::TextButton::buttonColourId, palette::buttonFill);
    laterButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    laterButton.setLookAndFeel (&laterLookAndFeel);
    laterButton.onClick = [this] { dialog_overlay::request (onClose); };
    addAndMakeVisible (laterButton);

    // Polls about 30 times a second.
    startTimer (33);
}

UpdateDialogComponent::~UpdateDialogComponent()
{
    // The look-and-feel members are declared after the buttons, so they are destroyed first; the
    // buttons must let go of them here.
    dialog_overlay::leaveModalState (*this);
    stopTimer();
    downloadButton.setLookAndFeel (nullptr);
    laterButton.setLookAndFeel (nullptr);
}

float UpdateDialogComponent::panelHeight() const
{
    return updateAvailable ? 238.0f : 192.0f;
}

juce::Rectangle<float> UpdateDialogComponent::panel() const
{
    return dialog_overlay::panelBounds (*this, panelHeight());
}

void UpdateDialogComponent::mouseDown (const juce::MouseEvent& e)
{
    dialog_overlay::handlePress (e, panel(), onClose);
}

void UpdateDialogComponent::parentHierarchyChanged()
{
    dialog_overlay::becomeModalWhenAdded (*this);
}

void UpdateDialogComponent::paint (juce::Graphics& g)
{
    const auto p = panel();
    dialog_overlay::paintBackdrop (g, *this, p);

    g.setFont (titleFont);
    g.setColour (palette::text);
    // The title box is 400 wide from the panel's left edge, the panel's width, so the title is
    // centred on the panel.
    g.drawText (title, juce::Rectangle<float> (p.getX(), p.getY() + 28.0f, 400.0f, 40.0f), juce::Justification::centred,
                true);

    g.setFont (messageFont);
    g.setColour (palette::secondaryText);
    // The message gets a 20-pixel margin on each side and a single 20-pixel line; longer text is
    // cut to fit.
    g.drawText (message, juce::Rectangle<float> (p.getX() + 20.0f, p.getY() + 72.0f, 360.0f, 20.0f),
                juce::Justification::centred, true);
}

bool UpdateDialogComponent::keyPressed (const juce::KeyPress& key)
{
    return dialog_overlay::handleKey (key, onClose);
}

void UpdateDialogComponent::resized()
{
    const int xc = getWidth() / 2;
    const float cy = (float) getHeight() / 2.0f;

    if (updateAvailable)
    {
        // t is the top of a 238-high panel centred vertically: with a height of 600, t is 181,
        // Download sits at 289 and Later at 351, which leaves a 16-pixel gap.
        const float t = cy - 119.0f;
        downloadButton.setBounds (xc - 64, (int) (t + 108.0f), 128, 46);
        laterButton.setBounds (xc - 56, (int) (t + 170.0f), 112, 46);
    }
    else
    {
        // t is the top of a 192-high panel centred vertically.
        const float t = cy - 96.0f;
        laterButton.setBounds (xc - 56, (int) (t + 120.0f), 112, 46);
    }
}

void UpdateDialogComponent::timerCallback()
{
    updatePillHover (downloadButton);
    updatePillHover (laterButton);
}
