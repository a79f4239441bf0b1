/*
 * Draws the processing screen and animates its progress ring. The owner writes progressPercent,
 * statusText and fileName. A 16 ms timer moves displayedProgress towards progressPercent and
 * repaints. paint derives both the arc and the background picture's fading from displayedProgress
 * alone, so the two stay in step.
 */
#include "app/components/processing_component.h"

#include "app/components/screen_header.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"

#include <cmath>

ProcessingComponent::ProcessingComponent()
{
    backgroundImage = loadSpecklePicture();

    const auto blackCondensed = makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed);
    const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
    logoFont = fontOf (blackCondensed, 41.6f);
    titleFont = fontOf (blackCondensed, 83.4f);
    statusFont = fontOf (blackCondensed, 42.0f);
    fileNameFont = fontOf (regular, 16.0f);

    setOpaque (true);
    // About 60 ticks a second keep the easing smooth; repaints come only from timerCallback, and
    // only while the ring still moves.
    startTimer (16);
}

ProcessingComponent::~ProcessingComponent()
{
    stopTimer();
}

void ProcessingComponent::timerCallback()
{
    const float target = (float) progressPercent;
    const float gap = target - displayedProgress;

    // Each tick closes 8 percent of the remaining gap. From 0 towards 50 the ring shows 4, then
    // 7.68, and slows as it nears the target.
    if (std::abs (gap) >= 0.1f)
        displayedProgress += 0.08f * gap;
    else if (displayedProgress == target)
        return;
    else
        displayedProgress = target;

    repaint();
}

void ProcessingComponent::paint (juce::Graphics& g)
{
    const auto width = (float) getWidth();
    const auto height = (float) getHeight();

    scaledBackground.drawOnGround (g, palette::windowBackground, backgroundImage, getWidth(), getHeight(),
                                   (1.0f - displayedProgress / 100.0f) * 0.6f);

    drawLogoAndProductName (g, logoFont, titleFont);

    const float cx = width * 0.5f;
    const float cy = height * 0.5f + 30.0f;

    g.setColour (juce::Colour (0x80000000));
    g.fillEllipse (cx - 200.0f, cy - 200.0f, 400.0f, 400.0f);

    juce::Path track;
    track.addEllipse (cx - 180.0f, cy - 180.0f, 360.0f, 360.0f);
    g.setColour (palette::text.withAlpha ((juce::uint8) 0x33));
    // The 40 pixel stroke on a 180 pixel radius spans radii 160 to 200, so the track fills the
    // outer band of the dark disc.
    g.strokePath (track, juce::PathStrokeType (40.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    if (displayedProgress > 0.0f)
    {
        juce::Path arc;
        // In JUCE the angle 0 is twelve o'clock and angles run clockwise, so 25 percent sweeps a
        // quarter turn to three o'clock.
        arc.addCentredArc (cx, cy, 180.0f, 180.0f, 0.0f, 0.0f,
                           displayedProgress * juce::MathConstants<float>::twoPi / 100.0f, true);
        g.setColour (palette::accent);
        g.strokePath (arc, juce::PathStrokeType (40.0f, juce::PathStrokeType::curved, juce::PathStrokeType::butt));
    }

    g.setColour (palette::accent);
    g.setFont (statusFont);
    g.drawText (statusText, juce::Rectangle<float> (cx - 180.0f, cy - 24.0f, 360.0f, 48.0f),
                juce::Justification::centred, true);

    if (fileName.isNotEmpty())
    {
        g.setColour (palette::text.withAlpha (0.4f));
        g.setFont (fileNameFont);
        g.drawText (fileName, juce::Rectangle<float> (cx - 180.0f, cy + 36.0f, 360.0f, 24.0f),
                    juce::Justification::centred, true);
    }
}
