#include "app/components/scaled_picture.h"

void ScaledPicture::draw (juce::Graphics& g, const juce::Image& picture, int width, int height, float opacity)
{
    if (! picture.isValid() || width <= 0 || height <= 0 || opacity <= 0.0f)
        return;

    if (! scaled.isValid() || scaled.getWidth() != width || scaled.getHeight() != height)
    {
        scaled = juce::Image (juce::Image::ARGB, width, height, true);
        juce::Graphics sg (scaled);
        sg.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        sg.drawImage (picture, juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height),
                      juce::RectanglePlacement::stretchToFit);
    }

    g.setOpacity (opacity);
    g.drawImageAt (scaled, 0, 0);
    g.setOpacity (1.0f);
}
