/*
 * Turns the begin and end symbols that the build places around each embedded resource into
 * pointer-and-length views, and builds framework objects from them. Font bytes go from
 * embeddedTypefaceData through makeEmbeddedTypeface to a typeface, which fontOf turns into a font.
 * The speckle picture is decoded once into a function-local static, and every call returns that
 * one image.
 */
#include "app/embedded_resources.h"

// Bounds of the resources, assembled into read-only data by the build.
extern "C" const unsigned char nelvaro_font_regular_begin[];
extern "C" const unsigned char nelvaro_font_regular_end[];
extern "C" const unsigned char nelvaro_font_bold_begin[];
extern "C" const unsigned char nelvaro_font_bold_end[];
extern "C" const unsigned char nelvaro_font_black_condensed_begin[];
extern "C" const unsigned char nelvaro_font_black_condensed_end[];
extern "C" const unsigned char nelvaro_speckle_picture_begin[];
extern "C" const unsigned char nelvaro_speckle_picture_end[];

namespace
{
EmbeddedData between (const unsigned char* begin, const unsigned char* end)
{
    // The length is the distance in bytes between the two symbols, so a resource whose end equals
    // its begin gives size 0.
    return { begin, static_cast<std::size_t> (end - begin) };
}
} // namespace

EmbeddedData embeddedTypefaceData (EmbeddedTypeface face)
{
    switch (face)
    {
        case EmbeddedTypeface::regular:        return between (nelvaro_font_regular_begin, nelvaro_font_regular_end);
        case EmbeddedTypeface::bold:           return between (nelvaro_font_bold_begin, nelvaro_font_bold_end);
        case EmbeddedTypeface::blackCondensed: return between (nelvaro_font_black_condensed_begin,
                                                               nelvaro_font_black_condensed_end);
    }

    // Reached only by a value outside the three enumerators: null data and size 0, which
    // makeEmbeddedTypeface turns into a null typeface.
    return {};
}

EmbeddedData embeddedSpecklePicture()
{
    return between (nelvaro_speckle_picture_begin, nelvaro_speckle_picture_end);
}

juce::Typeface::Ptr makeEmbeddedTypeface (EmbeddedTypeface face)
{
    const auto data = embeddedTypefaceData (face);

    if (data.size == 0)
        return nullptr;

    return juce::Typeface::createSystemTypefaceFor (data.data, data.size);
}

juce::Font fontOf (const juce::Typeface::Ptr& typeface, float height)
{
    if (typeface == nullptr)
        return juce::Font (height);

    return juce::Font (typeface).withHeight (height);
}

juce::Image loadSpecklePicture()
{
    // Decoded once, on first use: decoding takes tens of milliseconds, and the
    // drop zone and the processing screen that follows it share the pixels,
    // which nobody writes.
    static const juce::Image picture = [] {
        const auto data = embeddedSpecklePicture();
        return juce::ImageFileFormat::loadFrom (data.data, data.size);
    }();

    return picture;
}
