// The cached stretched picture behind the drop zone and the processing screen
// against the picture stretched straight onto the target, at the screen's
// own pixel density and at twice it (a high-density display).
#include "app/components/scaled_picture.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

namespace
{
const juce::Colour ground (0xff242628);

// A picture of 1-pixel black and white squares: any resampling that does not
// map its pixels one to one smears them to grey.
juce::Image checkerboard (int width, int height)
{
    juce::Image image (juce::Image::ARGB, width, height, true);

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelAt (x, y, ((x + y) % 2 == 0) ? juce::Colours::white : juce::Colour (0x00000000));

    return image;
}

// Paints at a pixel density into an image of width x height logical pixels.
template <typename Draw>
juce::Image paintAtScale (int width, int height, float scale, Draw&& draw)
{
    juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) width * scale),
                       juce::roundToInt ((float) height * scale), true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    g.fillAll (ground);
    draw (g);
    return image;
}

int largestDifference (const juce::Image& a, const juce::Image& b)
{
    int largest = 0;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y);
            const auto q = b.getPixelAt (x, y);
            largest = juce::jmax (largest, std::abs (p.getRed() - q.getRed()), std::abs (p.getGreen() - q.getGreen()),
                                  std::abs (p.getBlue() - q.getBlue()));
        }

    return largest;
}
} // namespace

TEST (ScaledPicture, DrawsThePixelsOfThePictureStretchedStraightOntoTheTarget)
{
    struct Case
    {
        float scale;
        int width, height; // logical size of the area
    };

    // The picture has as many pixels as the area has physical pixels, so
    // drawn straight it keeps its 1-pixel squares.
    const Case cases[] = {
        { 1.0f, 400, 300 },
        { 2.0f, 200, 150 },
        { 1.5f, 200, 150 },
        { 1.25f, 200, 160 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scale);
        const auto picture =
            checkerboard (juce::roundToInt ((float) c.width * c.scale), juce::roundToInt ((float) c.height * c.scale));
        const auto straight = paintAtScale (c.width, c.height, c.scale, [&] (juce::Graphics& g) {
            g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
            g.setOpacity (0.6f);
            g.drawImage (picture, juce::Rectangle<float> (0.0f, 0.0f, (float) c.width, (float) c.height),
                         juce::RectanglePlacement::stretchToFit);
            g.setOpacity (1.0f);
        });

        ScaledPicture cached;

        // Twice: the first paint makes the cached copy, the second draws it.
        for (int paint = 0; paint < 2; ++paint)
        {
            const auto image = paintAtScale (c.width, c.height, c.scale, [&] (juce::Graphics& g) {
                cached.draw (g, picture, c.width, c.height, 0.6f);
            });

            EXPECT_LE (largestDifference (image, straight), 2) << "paint " << paint;
        }
    }
}

TEST (ScaledPicture, DrawsNothingWithoutAPictureAnAreaOrOpacity)
{
    const auto picture = checkerboard (40, 30);

    struct Case
    {
        bool valid;
        int width, height;
        float opacity;
    };

    const Case cases[] = {
        { false, 40, 30, 0.6f },
        { true, 0, 30, 0.6f },
        { true, 40, 0, 0.6f },
        { true, 40, 30, 0.0f },
    };

    for (const auto& c : cases)
    {
        ScaledPicture cached;
        const auto image = nelvaro::test::paintInto (40, 30, [&] (juce::Graphics& g) {
            cached.draw (g, c.valid ? picture : juce::Image(), c.width, c.height, c.opacity);
        });

        EXPECT_EQ (
            nelvaro::test::countPixels (image, image.getBounds(), [] (juce::Colour p) { return p.getAlpha() != 0; }), 0)
            << c.valid << " " << c.width << "x" << c.height << " at " << c.opacity;
    }
}

// A new screen starts with the copy the previous one made, but only of the
// same picture at the same size: another picture is stretched anew.
TEST (ScaledPicture, TheNextScreenSharesTheCopyOfTheSamePictureOnly)
{
    const auto picture = checkerboard (200, 150);
    auto other = checkerboard (200, 150);
    other.multiplyAllAlphas (0.5f);

    const auto drawWith = [] (ScaledPicture& scaled, const juce::Image& p) {
        return paintAtScale (137, 101, 1.0f, [&] (juce::Graphics& g) { scaled.draw (g, p, 137, 101, 0.8f); });
    };

    ScaledPicture first, second, third;
    const auto fromFirst = drawWith (first, picture);
    EXPECT_EQ (largestDifference (drawWith (second, picture), fromFirst), 0);

    const auto expected = paintAtScale (137, 101, 1.0f, [&] (juce::Graphics& g) {
        g.setOpacity (0.8f);
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (other, juce::Rectangle<float> (0.0f, 0.0f, 137.0f, 101.0f),
                     juce::RectanglePlacement::stretchToFit);
    });
    EXPECT_LE (largestDifference (drawWith (third, other), expected), 1);
    EXPECT_GT (largestDifference (fromFirst, expected), 10) << "the two pictures look alike";
}

// The picture laid on the ground and kept gives the pixels of filling the
// ground and drawing the picture, at every density, through a fade (each
// opacity step makes it anew, a repeated one reuses it) and on another ground.
TEST (ScaledPicture, OnItsGroundItGivesThePixelsOfTheGroundAndThePicture)
{
    struct Case
    {
        float scale;
        int width, height;
    };

    const Case cases[] = { { 1.0f, 400, 300 }, { 2.0f, 200, 150 }, { 1.5f, 200, 150 }, { 1.25f, 200, 160 } };
    const juce::Colour otherGround (0xff103050);
    const juce::Colour translucentGround (0x80103050);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scale);
        auto picture =
            checkerboard (juce::roundToInt ((float) c.width * c.scale), juce::roundToInt ((float) c.height * c.scale));
        picture.multiplyAllAlphas (0.7f);
        ScaledPicture onGround, straight;

        const auto paint = [&] (juce::Colour groundColour, float opacity, bool kept) {
            return paintAtScale (c.width, c.height, c.scale, [&] (juce::Graphics& g) {
                if (kept)
                {
                    onGround.drawOnGround (g, groundColour, picture, c.width, c.height, opacity);
                }
                else
                {
                    g.fillAll (groundColour);
                    straight.draw (g, picture, c.width, c.height, opacity);
                }
            });
        };

        for (const float opacity : { 0.6f, 0.6f, 0.598f, 0.3f, 0.3f, 1.0f, 0.001f, 0.0f, 0.6f })
            EXPECT_EQ (largestDifference (paint (ground, opacity, true), paint (ground, opacity, false)), 0)
                << "opacity " << opacity;

        for (const auto groundColour : { otherGround, translucentGround, ground })
            EXPECT_EQ (largestDifference (paint (groundColour, 0.45f, true), paint (groundColour, 0.45f, false)), 0)
                << groundColour.toDisplayString (true);
    }
}
