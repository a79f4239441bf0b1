#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>

/** Bytes built into the executable (resources/CMakeLists.txt). */
struct EmbeddedData
{
    const void* data = nullptr;
    std::size_t size = 0;
};

/** The three faces of the user interface's one type family. */
enum class EmbeddedTypeface
{
    regular,
    bold,
    blackCondensed
};

EmbeddedData embeddedTypefaceData (EmbeddedTypeface face);

/** The PNG drawn behind the drop zone and the processing screen: 2,000 x 1,500
    pixels, RGBA, light speckles on a transparent ground. */
EmbeddedData embeddedSpecklePicture();

/** A new typeface object made from the embedded font data; null when the
    framework cannot make one. Components make their own typefaces in their
    constructors, build their fonts from them and keep only the fonts. */
juce::Typeface::Ptr makeEmbeddedTypeface (EmbeddedTypeface face);

/** A font of the typeface at the given height (a font height in pixels, not a
    point size); the framework's default typeface at that height when the
    typeface is null. */
juce::Font fontOf (const juce::Typeface::Ptr& typeface, float height);

/** The embedded speckle picture, decoded (once per process: every call
    shares the same pixels, which must not be changed); an invalid image when
    it cannot be decoded. Message thread. */
juce::Image loadSpecklePicture();
