/*
 * Paints the crash notice strip and lays out its two buttons at the right edge, vertically
 * centred. Both buttons share one pill look-and-feel. The dismiss button has a transparent fill,
 * and paint draws its X from the button's current bounds. The buttons call onSendReport and
 * onDismiss only when they are set.
 */
#include "app/components/crash_banner_component.h"

#include "app/embedded_resources.h"

CrashBannerComponent::CrashBannerComponent()
{
    {
        const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
        bannerFont = fontOf (regular, 16.0f);
        pillLookAndFeel.font = fontOf (regular, 14.0f);
    }

    sendReportButton.setButtonText ("Send report");
    sendReportButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0x33000000));
    sendReportButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xff242628));
    sendReportButton.setLookAndFeel (&pillLookAndFeel);
    sendReportButton.onClick = [this] {
        if (onSendReport)
            onSendReport();
    };
    addAndMakeVisible (sendReportButton);

    dismissButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00000000));
    dismissButton.setLookAndFeel (&pillLookAndFeel);
    dismissButton.onClick = [this] {
        if (onDismiss)
            onDismiss();
    };
    addAndMakeVisible (dismissButton);
}

CrashBannerComponent::~CrashBannerComponent()
{
    // pillLookAndFeel is declared after the buttons, so it is destroyed before them; they must let
    // go of it here.
    sendReportButton.setLookAndFeel (nullptr);
    dismissButton.setLookAndFeel (nullptr);
}

void CrashBannerComponent::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.fillAll (juce::Colour (0xffff8c00));

    g.setColour (juce::Colour (0xff242628));
    g.setFont (bannerFont);
    // The text box stops 232 pixels short of the right edge, clear of the buttons that start 152
    // pixels in, and shows an ellipsis when the text is too long.
    g.drawText ("Nelvaro crashed last time.", juce::Rectangle<float> (24.0f, 0.0f, w - 232.0f, h),
                juce::Justification::centredLeft, true);

    // The X over the transparent close button.
    const auto b = dismissButton.getBounds().toFloat();
    const auto x0 = b.getX() + 10.0f;
    const auto y0 = b.getY() + 10.0f;
    // The X is inset 10 pixels on each side, so a 28 pixel button gets an 8 by 8 cross; jmax keeps
    // the cross from flipping when the button is under 20 pixels.
    const auto x1 = x0 + juce::jmax (0.0f, b.getWidth() - 20.0f);
    const auto y1 = y0 + juce::jmax (0.0f, b.getHeight() - 20.0f);
    g.drawLine (x0, y0, x1, y1, 2.0f);
    g.drawLine (x1, y0, x0, y1, 2.0f);
}

void CrashBannerComponent::resized()
{
    const int w = getWidth();
    // This centres the 28 pixel buttons: a 48 pixel high banner puts them at y 10.
    const int y = (getHeight() - 28) / 2;

    dismissButton.setBounds (w - 40, y, 28, 28);
    // Send report ends at w - 48, which leaves an 8 pixel gap before the dismiss button at w - 40.
    sendReportButton.setBounds (w - 152, y, 104, 28);
}
