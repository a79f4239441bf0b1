#pragma once

// Small helpers for the off-screen user interface tests: components painted
// into images and the colours read back.
#include "tests/support/temp_folder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>

namespace nelvaro::test {

// Runs the message loop until the condition holds; false when the time ran
// out first (a guard against hangs, not a timing check).
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    return condition();
}

// A 16-bit WAV of sine tones: channel c at amplitude 0.2 / (c + 1).
inline juce::File writeToneWav(const juce::File& file, int channels, int frames, double rate = 44100.0)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, 0.2f / (float) (c + 1) * std::sin((float) i * 0.03f * (float) (c + 1)));

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream(file.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, (unsigned int) channels, 16, {}, 0));
    stream.release();
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    return file;
}

// The component painted with its children into a new ARGB image of its size
// (transparent where nothing is drawn).
inline juce::Image paintComponent(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, juce::jmax(1, component.getWidth()), juce::jmax(1, component.getHeight()),
                      true);
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

// Paints with a drawing function into a new transparent ARGB image.
template <typename Draw>
juce::Image paintInto(int width, int height, Draw&& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    draw(g);
    return image;
}

// Whether two colours match channel by channel within a tolerance.
inline bool near(juce::Colour a, juce::Colour b, int tolerance = 1)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
        && std::abs(a.getBlue() - b.getBlue()) <= tolerance && std::abs(a.getAlpha() - b.getAlpha()) <= tolerance;
}

// Counts the pixels of an area for which the predicate holds.
template <typename Predicate>
int countPixels(const juce::Image& image, juce::Rectangle<int> area, Predicate&& predicate)
{
    area = area.getIntersection(image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (predicate(image.getPixelAt(x, y)))
                ++n;
    return n;
}

// The smallest rectangle holding every pixel for which the predicate holds;
// empty when none does.
template <typename Predicate>
juce::Rectangle<int> boundsOfPixels(const juce::Image& image, Predicate&& predicate)
{
    juce::Rectangle<int> bounds;
    bool any = false;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (predicate(image.getPixelAt(x, y)))
            {
                const juce::Rectangle<int> p(x, y, 1, 1);
                bounds = any ? bounds.getUnion(p) : p;
                any = true;
            }
    return bounds;
}

// Mean brightness (0 to 255) of an area.
inline double meanBrightness(const juce::Image& image, juce::Rectangle<int> area)
{
    area = area.getIntersection(image.getBounds());
    double sum = 0.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            sum += (c.getRed() + c.getGreen() + c.getBlue()) / 3.0;
        }
    return area.isEmpty() ? 0.0 : sum / (double) (area.getWidth() * area.getHeight());
}

// Counts the repaints that a component asks for, its own and its children's
// (which reach it), from now on; off-screen nothing else shows them. Makes
// the component visible (hidden components repaint nothing) and replaces its
// painting by nothing: count, do not paint it afterwards.
inline std::shared_ptr<int> countRepaints(juce::Component& component)
{
    struct Counter : juce::CachedComponentImage
    {
        std::shared_ptr<int> count = std::make_shared<int>(0);
        void paint(juce::Graphics&) override {}
        bool invalidateAll() override
        {
            ++*count;
            return false;
        }
        bool invalidate(const juce::Rectangle<int>&) override
        {
            ++*count;
            return false;
        }
        void releaseResources() override {}
    };

    auto* counter = new Counter;
    auto count = counter->count;
    component.setVisible(true);
    component.setCachedComponentImage(counter); // the component owns it
    *count = 0;
    return count;
}

// Points TMPDIR at a private folder, so the working copies of opened files
// land there; restores it afterwards.
class PrivateTempFolder
{
public:
    PrivateTempFolder() : folder (makeUniqueTempFolder ("nelvaro_ui_test"))
    {
        if (const char* old = std::getenv ("TMPDIR"))
            previous = old;

        ::setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~PrivateTempFolder()
    {
        if (previous.isEmpty())
            ::unsetenv ("TMPDIR");
        else
            ::setenv ("TMPDIR", previous.toRawUTF8(), 1);

        folder.deleteRecursively();
    }

    const juce::File folder;

private:
    juce::String previous;
};

} // namespace nelvaro::test

namespace juce {
inline std::ostream& operator<<(std::ostream& s, const Colour& c)
{
    return s << "0x" << c.toDisplayString(true);
}

template <typename T>
void PrintTo(const Rectangle<T>& r, std::ostream* s)
{
    *s << r.toString();
}
} // namespace juce
