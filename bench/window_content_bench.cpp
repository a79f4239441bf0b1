// The window's content: one paint of each screen at the window's first size
// (1,055 x 770) into an off-screen image, the per-tick cost of an idle screen,
// the cost of making a screen, and - for comparison - drawing the speckle
// picture stretched at high quality on every frame instead of once per size.

#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/components/drop_zone_component.h"
#include "app/components/processing_component.h"
#include "app/embedded_resources.h"

namespace {

constexpr int width = 1055;
constexpr int height = 770;

void paintOnce(juce::Component& component, juce::Image& target)
{
    juce::Graphics g(target);
    component.paintEntireComponent(g, true);
}

// The drop zone at rest: background, picture, texts and the button.
void BM_DropZonePaint(benchmark::State& state)
{
    DropZoneComponent dropZone;
    dropZone.setSize(width, height);
    juce::Image target(juce::Image::RGB, width, height, true);
    paintOnce(dropZone, target); // the picture is scaled to this size once

    for (auto _ : state)
    {
        paintOnce(dropZone, target);
        benchmark::DoNotOptimize(target.getPixelAt(500, 400));
    }
}
BENCHMARK(BM_DropZonePaint)->Unit(benchmark::kMillisecond);

// The same on a display of twice the pixel density (2,110 x 1,540 pixels):
// the picture's cached copy then has the display's pixels.
void BM_DropZonePaintAtTwiceTheDensity(benchmark::State& state)
{
    DropZoneComponent dropZone;
    dropZone.setSize(width, height);
    juce::Image target(juce::Image::RGB, 2 * width, 2 * height, true);
    const auto paintAtTwice = [&] {
        juce::Graphics g(target);
        g.addTransform(juce::AffineTransform::scale(2.0f));
        dropZone.paintEntireComponent(g, true);
    };
    paintAtTwice(); // the picture is scaled to this size once

    for (auto _ : state)
    {
        paintAtTwice();
        benchmark::DoNotOptimize(target.getPixelAt(1000, 800));
    }
}
BENCHMARK(BM_DropZonePaintAtTwiceTheDensity)->Unit(benchmark::kMillisecond);

// The processing screen with the ring half way: each frame of its easing
// draws the fading picture, the disc, the ring, the arc and the texts.
void BM_ProcessingPaint(benchmark::State& state)
{
    ProcessingComponent screen;
    screen.setSize(width, height);
    screen.fileName = "interview take 3.wav";
    screen.statusText = "analyzing...";
    juce::Image target(juce::Image::RGB, width, height, true);
    float progress = 40.0f;

    for (auto _ : state)
    {
        screen.displayedProgress = progress;
        progress = progress < 60.0f ? progress + 0.1f : 40.0f;
        paintOnce(screen, target);
        benchmark::DoNotOptimize(target.getPixelAt(500, 400));
    }
}
BENCHMARK(BM_ProcessingPaint)->Unit(benchmark::kMillisecond);

// For comparison: the picture stretched at high quality on every frame.
void BM_PictureStretchedEveryFrame(benchmark::State& state)
{
    const auto picture = loadSpecklePicture();
    juce::Image target(juce::Image::RGB, width, height, true);

    for (auto _ : state)
    {
        juce::Graphics g(target);
        g.fillAll(juce::Colour(0xff242628));
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.setOpacity(0.6f);
        g.drawImage(picture, juce::Rectangle<float>(0.0f, 0.0f, (float) width, (float) height),
                    juce::RectanglePlacement::stretchToFit);
        benchmark::DoNotOptimize(target.getPixelAt(500, 400));
    }
}
BENCHMARK(BM_PictureStretchedEveryFrame)->Unit(benchmark::kMillisecond);

// One 33 ms tick of an idle drop zone (mouse away, hover value at rest):
// reads one property, repaints nothing.
void BM_DropZoneIdleTick(benchmark::State& state)
{
    DropZoneComponent dropZone;
    dropZone.setSize(width, height);

    for (auto _ : state)
        dropZone.timerCallback();
}
BENCHMARK(BM_DropZoneIdleTick);

// One 16 ms tick of a processing screen whose ring has reached the reported
// percentage: compares two numbers, repaints nothing.
void BM_ProcessingIdleTick(benchmark::State& state)
{
    ProcessingComponent screen;
    screen.setSize(width, height);
    screen.progressPercent = 42;
    screen.displayedProgress = 42.0f;

    for (auto _ : state)
        screen.timerCallback();
}
BENCHMARK(BM_ProcessingIdleTick);

// Making a screen, as every change of screen does: typefaces from the embedded
// fonts and the picture decoded from its PNG.
void BM_DropZoneCreate(benchmark::State& state)
{
    for (auto _ : state)
    {
        DropZoneComponent dropZone;
        benchmark::DoNotOptimize(&dropZone);
    }
}
BENCHMARK(BM_DropZoneCreate)->Unit(benchmark::kMillisecond);

} // namespace
