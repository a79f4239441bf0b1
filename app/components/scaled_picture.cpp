#include "app/components/scaled_picture.h"

namespace
{
float physicalScaleOf (juce::Graphics& g)
{
    return g.getInternalContext().getPhysicalPixelScaleFactor();
}

int physicalSize (int logical, float scale)
{
    return juce::jmax (1, juce::roundToInt ((float) logical * scale));
}
} // namespace

bool ScaledPicture::prepare (const juce::Image& picture, int physicalWidth, int physicalHeight)
{
    if (! picture.isValid())
        return false;

    const auto fits = [&] (const juce::Image& copy) {
        return copy.isValid() && copy.getWidth() == physicalWidth && copy.getHeight() == physicalHeight;
    };

    // The last copy made by any screen is kept too: the screen that follows
    // another at the same size (the processing screen after the drop zone)
    // then starts with it instead of stretching the picture again.
    // The picture is kept with it, so that its pixels cannot be mistaken for
    // another picture's that later lies at the same address.
    static juce::Image lastCopy, lastPicture;

    if (! fits (scaled) && fits (lastCopy) && lastPicture.getPixelData() == picture.getPixelData())
        scaled = lastCopy;

    if (! fits (scaled))
    {
        scaled = juce::Image (juce::Image::ARGB, physicalWidth, physicalHeight, true);
        juce::Graphics sg (scaled);
        sg.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        sg.drawImage (picture, juce::Rectangle<float> (0.0f, 0.0f, (float) physicalWidth, (float) physicalHeight),
                      juce::RectanglePlacement::stretchToFit);
        lastCopy = scaled;
        lastPicture = picture;
    }

    return true;
}

void ScaledPicture::drawPhysical (juce::Graphics& g, const juce::Image& copy, float scale)
{
    // Pixel for pixel: the context's scale undone exactly.
    if (scale == 1.0f)
        g.drawImageAt (copy, 0, 0);
    else
        g.drawImageTransformed (copy, juce::AffineTransform::scale (1.0f / scale));
}

void ScaledPicture::draw (juce::Graphics& g, const juce::Image& picture, int width, int height, float opacity)
{
    if (! picture.isValid() || width <= 0 || height <= 0 || opacity <= 0.0f)
        return;

    // The copy has the target's physical pixels: on a display of twice the
    // density a copy of the logical size would be stretched again, and blur.
    const float scale = physicalScaleOf (g);

    if (! prepare (picture, physicalSize (width, scale), physicalSize (height, scale)))
        return;

    g.setOpacity (opacity);
    drawPhysical (g, scaled, scale);
    g.setOpacity (1.0f);
}

void ScaledPicture::drawOnGround (juce::Graphics& g, juce::Colour ground, const juce::Image& picture, int width,
                                  int height, float opacity)
{
    // The step the renderer blends with: an opacity becomes a colour's alpha.
    const auto alpha = juce::Colours::black.withAlpha (juce::jlimit (0.0f, 1.0f, opacity)).getAlpha();

    // Over a translucent ground the picture is not laid on one colour.
    if (! ground.isOpaque())
    {
        g.fillAll (ground);
        draw (g, picture, width, height, opacity);
        return;
    }

    if (width <= 0 || height <= 0)
        return;

    const float scale = physicalScaleOf (g);
    const int physicalWidth = physicalSize (width, scale);
    const int physicalHeight = physicalSize (height, scale);

    if (alpha == 0 || ! prepare (picture, physicalWidth, physicalHeight))
    {
        g.fillAll (ground);
        return;
    }

    if (! onGround.isValid() || onGround.getWidth() != physicalWidth || onGround.getHeight() != physicalHeight
        || onGroundColour != ground || onGroundAlpha != alpha || onGroundScaled.getPixelData() != scaled.getPixelData())
    {
        if (! onGround.isValid() || onGround.getWidth() != physicalWidth || onGround.getHeight() != physicalHeight)
            onGround = juce::Image (juce::Image::RGB, physicalWidth, physicalHeight, false);

        juce::Graphics og (onGround);
        og.fillAll (ground);
        og.setOpacity (opacity);
        og.drawImageAt (scaled, 0, 0);
        onGroundColour = ground;
        onGroundAlpha = alpha;
        onGroundScaled = scaled;
    }

    drawPhysical (g, onGround, scale);
}
