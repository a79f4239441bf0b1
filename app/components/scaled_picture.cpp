#include "app/components/scaled_picture.h"

void ScaledPicture::draw (juce::Graphics& g, const juce::Image& picture, int width, int height, float opacity)
{
    if (! picture.isValid() || width <= 0 || height <= 0 || opacity <= 0.0f)
        return;

    // The copy has the target's physical pixels: on a display of twice the
    // density a copy of the logical size would be stretched again, and blur.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const int physicalWidth = juce::jmax (1, juce::roundToInt ((float) width * scale));
    const int physicalHeight = juce::jmax (1, juce::roundToInt ((float) height * scale));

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

    g.setOpacity (opacity);

    // Pixel for pixel: the context's scale undone exactly.
    if (scale == 1.0f)
        g.drawImageAt (scaled, 0, 0);
    else
        g.drawImageTransformed (scaled, juce::AffineTransform::scale (1.0f / scale));

    g.setOpacity (1.0f);
}
