// The fonts and the picture built into the executable.
#include "app/embedded_resources.h"
#include "tests/app/ui_test_support.h"

#include <gtest/gtest.h>

// Each face must load from data over 100000 bytes, report the family "Noto Sans" with its own
// style, and draw visible ink; ASSERT failures end the whole test, not just the current case.
TEST (EmbeddedResources, ThreeFacesOfOneFamily)
{
    struct Case
    {
        EmbeddedTypeface face;
        const char* style;
    };

    const Case cases[] = {
        { EmbeddedTypeface::regular, "Regular" },
        { EmbeddedTypeface::bold, "Bold" },
        { EmbeddedTypeface::blackCondensed, "Condensed Black" },
    };

    for (const auto& c : cases)
    {
        // The trace names the style in any failure inside this loop.
        SCOPED_TRACE (c.style);
        const auto data = embeddedTypefaceData (c.face);
        ASSERT_GT (data.size, 100000u);

        const auto typeface = makeEmbeddedTypeface (c.face);
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), "Noto Sans");
        EXPECT_EQ (typeface->getStyle(), c.style);

        // It has real glyphs: a text drawn with it leaves ink.
        const auto font = fontOf (typeface, 40.0f);
        // fontOf must keep the requested height of 40 exactly.
        EXPECT_FLOAT_EQ (font.getHeight(), 40.0f);
        const auto image = nelvaro::test::paintInto (200, 60, [&] (juce::Graphics& g) {
            g.setColour (juce::Colours::white);
            g.setFont (font);
            g.drawText ("Nelvaro", 0, 0, 200, 60, juce::Justification::centred, false);
        });
        // Alpha over 128 counts only clearly inked pixels: at least 300 of the 200 x 60 = 12000
        // must be ink.
        EXPECT_GT (nelvaro::test::countPixels (image, image.getBounds(),
                                               [] (juce::Colour p) { return p.getAlpha() > 128; }),
                   300);
    }

    // The black condensed face is narrower than the regular one at one height.
    const auto regular = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::regular), 42.0f);
    const auto condensed = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed), 42.0f);
    EXPECT_LT (condensed.getStringWidthFloat ("Drop an audio file..."),
               regular.getStringWidthFloat ("Drop an audio file..."));
}

// A null typeface falls back to the default sans-serif font but still keeps the requested height.
TEST (EmbeddedResources, WithoutATypefaceTheDefaultFontAtTheSameHeight)
{
    const auto font = fontOf (nullptr, 18.0f);
    EXPECT_FLOAT_EQ (font.getHeight(), 18.0f);
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
}

TEST (EmbeddedResources, SpecklePictureIsMostlyTransparentAndDensestBelowTheCentre)
{
    const auto picture = loadSpecklePicture();
    ASSERT_TRUE (picture.isValid());
    EXPECT_EQ (picture.getWidth(), 2000);
    EXPECT_EQ (picture.getHeight(), 1500);
    EXPECT_TRUE (picture.hasAlphaChannel());

    // Coverage (share of pixels that are not fully transparent) in 200 x 150 cells.
    const auto coverage = [&] (int cx, int cy) {
        // The cell is centred on (cx, cy): for (100, 75) it spans x 0 to 200 and y 0 to 150,
        // exactly the top-left corner.
        const juce::Rectangle<int> cell (cx - 100, cy - 75, 200, 150);
        return nelvaro::test::countPixels (picture, cell, [] (juce::Colour c) { return c.getAlpha() > 0; })
             / (double) (cell.getWidth() * cell.getHeight());
    };

    // 870 and 630 each lie 120 pixels from the middle row at 750, so the two cells are mirror
    // images about the centre.
    const double belowCentre = coverage (1000, 870);
    const double aboveCentre = coverage (1000, 630);
    const double corner = coverage (100, 75);
    // The cell around (1900, 750) spans x 1800 to 2000, reaching the right edge.
    const double edge = coverage (1900, 750);

    EXPECT_GT (belowCentre, aboveCentre);
    EXPECT_GT (belowCentre, 3 * corner);
    EXPECT_GT (belowCentre, 2 * edge);
    EXPECT_LT (belowCentre, 0.6); // still mostly transparent
    EXPECT_GT (corner, 0.0);      // thinning, not empty

    // Light grey speckles: every visible pixel is a neutral light grey.
    const int dark = nelvaro::test::countPixels (picture, { 800, 700, 400, 300 }, [] (juce::Colour c) {
        // Only fairly opaque pixels are checked; one counts as wrong if its red is below 150 or
        // its three channels differ.
        return c.getAlpha() > 64 && (c.getRed() < 150 || c.getRed() != c.getGreen() || c.getGreen() != c.getBlue());
    });
    EXPECT_EQ (dark, 0);
}
