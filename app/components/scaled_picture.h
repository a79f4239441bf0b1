#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A picture stretched to fill an area, drawn at an opacity.

    Stretching a 2,000 x 1,500 picture with high-quality resampling on every
    frame is the most expensive part of a screen's paint, so the stretched
    copy is made once per size, at the target's physical pixels (twice the
    size on a display of twice the density), and kept; each paint then draws
    it pixel for pixel. The pixels are those of drawing the picture stretched
    at high quality straight onto the screen. The last copy made is also
    shared with the next ScaledPicture that draws the same picture at the
    same size. Message thread only. */
class ScaledPicture
{
public:
    /** Draws the picture stretched over (0, 0, width, height) at the opacity;
        draws nothing when the picture is invalid, the area is empty or the
        opacity is 0. */
    void draw (juce::Graphics& g, const juce::Image& picture, int width, int height, float opacity);

    /** Fills the area with a ground colour and draws the picture stretched
        over (0, 0, width, height) at the opacity: the pixels of g.fillAll
        (ground) followed by draw(). Over an opaque ground the picture laid on
        the ground is kept as well, made once per ground, size and opacity
        step (the renderer takes an opacity in steps of 1/255), so that a
        paint copies one image instead of blending the whole picture: the
        processing screen, whose picture fades as the analysis advances,
        repaints every 16 ms. */
    void drawOnGround (juce::Graphics& g, juce::Colour ground, const juce::Image& picture, int width, int height,
                       float opacity);

private:
    /** Makes `scaled` the picture stretched to the physical size; false when
        there is nothing to draw. */
    bool prepare (const juce::Image& picture, int physicalWidth, int physicalHeight);

    /** Draws a copy of physical size pixel for pixel, undoing the scale. */
    static void drawPhysical (juce::Graphics& g, const juce::Image& copy, float scale);

    juce::Image scaled;

    juce::Image onGround;
    juce::Colour onGroundColour;
    juce::uint8 onGroundAlpha = 0;
    juce::Image onGroundScaled; // the stretched copy it was made from
};
