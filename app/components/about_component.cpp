/*
 * Builds the About overlay out of the shared dialog_overlay helpers: the panel's bounds, the
 * backdrop, modal entry and exit, and Escape and outside-press handling all go through them. The
 * panel height is fixed at panelHeight, so paint, mouseDown and resized agree on where the panel
 * sits. The constructor builds the fonts once from the embedded typefaces and styles the Close and
 * link buttons. A 33 ms timer keeps the Close pill's hover state current.
 */
#include "app/components/about_component.h"

#include "app/components/dialog_overlay.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"
#include "app/maker.h"
#include "app/version.h"
#include "platform/url_launcher.h"

namespace
{
// resized puts the link 160 pixels and Close 210 pixels below the panel's top, so with their
// heights both end inside these 280 pixels.
constexpr float panelHeight = 280.0f;
}

AboutComponent::AboutComponent() : linkButton (makerWebSiteName, juce::URL (makerWebSite))
{
    setOpaque (false);
    // Taking clicks on the darkened area lets mouseDown see presses outside the panel, which ask
    // the owner to close.
    setInterceptsMouseClicks (true, true);

    const auto blackCondensed = makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed);
    const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
    titleFont = fontOf (blackCondensed, 36.0f);
    versionFont = fontOf (regular, 15.0f);
    builtFont = fontOf (regular, 13.0f);
    buttonLookAndFeel.font = fontOf (regular, 19.0f);

    closeButton.setButtonText ("Close");
    closeButton.setColour (juce::TextButton::buttonColourId, palette::buttonFill);
    closeButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    closeButton.setLookAndFeel (&buttonLookAndFeel);
    // request calls a copy of onClose, because the owner may destroy this dialog inside the call.
    closeButton.onClick = [this] { dialog_overlay::request (onClose); };
    addAndMakeVisible (closeButton);

    linkButton.setFont (versionFont, false, juce::Justification::centred);
    linkButton.setColour (juce::HyperlinkButton::textColourId, palette::accent);
    addAndMakeVisible (linkButton);

    startTimer (33);
}

AboutComponent::~AboutComponent()
{
    dialog_overlay::leaveModalState (*this);
    stopTimer();
    // buttonLookAndFeel is declared after closeButton and so is destroyed first; the button must
    // drop its pointer to it here.
    closeButton.setLookAndFeel (nullptr);
}

juce::Rectangle<float> AboutComponent::panel() const
{
    return dialog_overlay::panelBounds (*this, panelHeight);
}

void AboutComponent::mouseDown (const juce::MouseEvent& e)
{
    dialog_overlay::handlePress (e, panel(), onClose);
}

void AboutComponent::parentHierarchyChanged()
{
    // This runs on every parent change, but the helper enters the modal state only once there is a
    // parent.
    dialog_overlay::becomeModalWhenAdded (*this);
}

void AboutComponent::paint (juce::Graphics& g)
{
    const auto p = panel();
    dialog_overlay::paintBackdrop (g, *this, p);

    // Each line is centred across the panel's width at its own offset from the panel's top; for
    // example, the version line spans 76 to 96 pixels down.
    const struct
    {
        juce::String text;
        const juce::Font& font;
        juce::Colour colour;
        float top, height;
    } lines[] = {
        { applicationName, titleFont, palette::text, 28.0f, 40.0f },
        { juce::String ("Version ") + applicationVersion, versionFont, palette::secondaryText, 76.0f, 20.0f },
        { "Built 2026-08-07", builtFont, palette::tertiaryText, 100.0f, 18.0f },
        { juce::String::fromUTF8 (makerCompanyLine), versionFont, palette::secondaryText, 132.0f, 20.0f },
    };

    for (const auto& line : lines)
    {
        g.setFont (line.font);
        g.setColour (line.colour);
        g.drawText (line.text, juce::Rectangle<float> (p.getX(), p.getY() + line.top, p.getWidth(), line.height),
                    juce::Justification::centred, true);
    }
}

bool AboutComponent::keyPressed (const juce::KeyPress& key)
{
    // onClose may destroy this component, so nothing may follow this call.
    return dialog_overlay::handleKey (key, onClose);
}

void AboutComponent::resized()
{
    const int xc = getWidth() / 2;
    // t equals the panel's top: for a 600 pixel high dialog it is 300 - 140 = 160, so the link
    // sits at 320 and Close at 370.
    const float t = (float) getHeight() / 2.0f - panelHeight / 2.0f;

    linkButton.setBounds (xc - 30, (int) (t + 160.0f), 60, 24);
    closeButton.setBounds (xc - 56, (int) (t + 210.0f), 112, 46);
}

void AboutComponent::LinkButton::clicked()
{
    // false leaves the URL's GET parameters out of the string.
    openUrlInDefaultHandler (getURL().toString (false), 0);
}

void AboutComponent::timerCallback()
{
    updatePillHover (closeButton);
}
