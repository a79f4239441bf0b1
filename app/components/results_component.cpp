/*
 * Runs the results screen. It plays the engine through a resampling source and shows the waveform
 * of the original, a play-position bar, the strength slider and the A/B switch. It also starts
 * saving. After construction the owner calls showResult, which loads the waveform, resets the
 * strength and the A/B choice, and starts the 33 ms timer. The slider writes the strength straight
 * into the engine. Teardown clears aliveFlag first, then stops playback, the save and the timer
 * before detaching the look-and-feels.
 */
#include "app/components/results_component.h"

#include "app/components/strength_mapping.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"

namespace
{
const juce::Colour barColour (0xffe3e2e1);
const juce::Colour yellow (0xffffce20);
const juce::Colour switchFill (0x4cf8f6f4); // text colour at alpha 0.3

// The gap between the two columns below the waveform.
constexpr float columnGap = 52.0f;

} // namespace

ResultsComponent::ResultsComponent (nelvaro::RealtimeNelvaro& engineToPlay, juce::AudioSourcePlayer& player,
                                    juce::AudioDeviceManager& manager)
    : engine (engineToPlay),
      resamplingSource (&engineToPlay, 2),
      audioSourcePlayer (player),
      deviceManager (manager),
      saveOverlay (secondaryButtonLookAndFeel)
{
    setOpaque (true);

    {
        const auto blackCondensed = makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed);
        const auto bold = makeEmbeddedTypeface (EmbeddedTypeface::bold);
        const auto regular = makeEmbeddedTypeface (EmbeddedTypeface::regular);
        logoFont = fontOf (blackCondensed, 41.6f);
        titleFont = fontOf (blackCondensed, 83.4f);
        toggleFont = fontOf (bold, 22.0f);
        labelFont = fontOf (regular, 17.0f);
        timeFont = fontOf (regular, 22.0f);
        primaryButtonLookAndFeel.font = fontOf (regular, 19.0f);
        secondaryButtonLookAndFeel.font = fontOf (regular, 19.0f);
    }

    addAndMakeVisible (waveform);
    // The waveform takes no clicks, so presses over it reach this component.
    waveform.setInterceptsMouseClicks (false, false);

    // The range has no step (interval 0). The start value sends no notification, so onValueChange
    // does not run here.
    strengthSlider.setRange (-5.0, 5.0, 0.0);
    strengthSlider.setValue (0.0, juce::dontSendNotification);
    strengthSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    strengthSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    strengthSlider.setLookAndFeel (&sliderLookAndFeel);
    strengthSlider.onValueChange = [this] {
        sliderValue = (float) strengthSlider.getValue();
        // Every move is converted by strengthToDecibels and set on the engine at once.
        engine.setStrengthDb (strengthToDecibels (sliderValue));
    };
    addAndMakeVisible (strengthSlider);

    saveButton.setColour (juce::TextButton::buttonColourId, palette::accent);
    saveButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    saveButton.setLookAndFeel (&primaryButtonLookAndFeel);
    saveButton.onClick = [this] { onSaveClicked(); };
    addAndMakeVisible (saveButton);

    // Cancel flags the save job when one exists and also cancels the engine's export, so both
    // stop.
    saveOverlay.onCancel = [this] {
        if (saveJob != nullptr)
            saveJob->cancelled.store (true);

        engine.cancelExport();
    };
    addChildComponent (saveOverlay);

    // The screen wants focus so that showResult's grabKeyboardFocus can take it.
    setWantsKeyboardFocus (true);

    openNewFileButton.setColour (juce::TextButton::buttonColourId, palette::buttonFill);
    openNewFileButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    openNewFileButton.setLookAndFeel (&secondaryButtonLookAndFeel);
    openNewFileButton.onClick = [this] {
        // Playback stops before the screen is replaced.
        if (isPlaying)
            togglePlayback();

        // The call destroys this screen: it runs from a copy, and nothing of
        // the screen is touched after it.
        if (auto openNewFile = onOpenNewFile)
            openNewFile();
    };
    addAndMakeVisible (openNewFileButton);
}

ResultsComponent::~ResultsComponent()
{
    // The flag is cleared before anything else, so code that checks it sees the screen as gone
    // during the rest of teardown.
    aliveFlag->store (false);

    if (isPlaying)
        togglePlayback();

    // Any save in progress stops before the timer and the look-and-feels are released.
    cancelSave();
    stopTimer();

    strengthSlider.setLookAndFeel (nullptr);
    saveButton.setLookAndFeel (nullptr);
    openNewFileButton.setLookAndFeel (nullptr);
}

bool ResultsComponent::showResult (const nelvaro::ProcessResult& result)
{
    processResult = result;
    // The engine's rate is set before playback so the resampler knows what it reads.
    resamplingSource.sourceSampleRate = (double) engine.getSampleRate();

    // On failure the timer stays off and focus is not taken, but processResult has already been
    // replaced.
    if (! waveform.setBuffer (&engine.getOriginalBuffer()))
        return false;

    // Each new result starts at zero strength with the processed sound selected. The engine is set
    // directly because the slider sends no notification.
    strengthSlider.setValue (0.0, juce::dontSendNotification);
    sliderValue = 0.0f;
    processedSelected = true;
    engine.setStrengthDb (0.0f);
    engine.setPlayOriginal (false);
    startTimer (33);
    grabKeyboardFocus();
    return true;
}

void ResultsComponent::resized()
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // cw is one column's width: what is left inside both margins after the 52 pixel gap, halved.
    const float cw = (w - 2.0f * margin - columnGap) * 0.5f;

    // contentTop is 223 plus 38 percent of the height left after reserving 68, 223 and 292 pixels.
    // A height of 800 gives 223 + 0.38 * 217 = 305.46; below 583 it moves above 223.
    contentTop = (h - 68.0f - 223.0f - 292.0f) * 0.38f + 223.0f;

    waveform.setBounds ((int) margin, (int) contentTop, (int) (w - 2.0f * margin), 72);
    // The 4 pixel bar sits directly under the 72 pixel waveform. paint and paintOverChildren use
    // these stored bounds rather than recomputing them.
    progressBarBounds = { margin, contentTop + 72.0f, w - 2.0f * margin, 4.0f };
    playButtonBounds = { margin, contentTop + 88.0f, 120.0f, 20.0f };
    strengthSlider.setBounds (36, (int) (contentTop + 228.0f), (int) (cw + 24.0f), 24);
    saveButton.setBounds (44, (int) (h - 68.0f), 128, 46);
    openNewFileButton.setBounds ((int) (w - margin - 164.0f), (int) (h - 68.0f), 168, 46);
    saveOverlay.setBounds (getLocalBounds());
}

juce::String ResultsComponent::formatPlayTime (juce::int64 seconds)
{
    // Minutes are not wrapped into hours: 3725 seconds gives 62:05.
    return juce::String (seconds / 60).paddedLeft ('0', 2) + ":" + juce::String (seconds % 60).paddedLeft ('0', 2);
}

double ResultsComponent::playedFraction() const
{
    const double sr = (double) engine.getSampleRate();
    const double len = (double) engine.getTotalLength();

    // A zero or negative rate or length gives 0, which also guards the divisions below.
    if (sr <= 0.0 || len / sr <= 0.0)
        return 0.0;

    const double pos = (double) engine.getNextReadPosition();
    // The rate cancels out, leaving position over length, clamped to 0 to 1; 22050 of 88200
    // samples gives 0.25.
    return juce::jlimit (0.0, 1.0, (pos / sr) / (len / sr));
}

void ResultsComponent::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float T = contentTop;
    const float cw = (w - 2.0f * margin - columnGap) * 0.5f;
    const float rx = margin + cw + columnGap;
    const auto left = juce::Justification::centredLeft;

    g.fillAll (palette::windowBackground);

    g.setColour (palette::text);
    g.setFont (logoFont);
    g.drawText ("corvane", juce::Rectangle<float> (48.0f, 48.0f, 300.0f, 40.0f), left, true);
    g.setFont (titleFont);
    g.drawText ("Nelvaro", juce::Rectangle<float> (48.0f, 123.0f, 500.0f, 100.0f), left, true);

    // The play-position bar and its played part.
    g.setColour (barColour);
    g.fillRect (progressBarBounds);
    const auto f = (float) playedFraction();
    g.setColour (palette::accent);
    g.fillRect (progressBarBounds.withWidth (std::max (f * progressBarBounds.getWidth(), 0.0f)));

    // Play or pause icon.
    const float y0 = T + 91.0f;

    if (isPlaying)
    {
        g.fillRect (48.0f, y0, 4.0f, 14.0f);
        g.fillRect (55.0f, y0, 4.0f, 14.0f);
    }
    else
    {
        juce::Path triangle;
        triangle.addTriangle (48.0f, y0, 48.0f, T + 105.0f, 60.0f, T + 98.0f);
        g.fillPath (triangle);
    }

    // Play time, minutes:seconds.
    const int sr = engine.getSampleRate();
    // The read position is cut to whole seconds; with no rate the time shows 00:00.
    const juce::int64 seconds = sr > 0 ? engine.getNextReadPosition() / sr : 0;
    g.setFont (timeFont);
    g.drawText (formatPlayTime (seconds), juce::Rectangle<float> (80.0f, (float) (int) (T + 88.0f), 80.0f, 20.0f), left,
                true);

    // Left column: the strength.
    g.setColour (palette::tertiaryText);
    g.setFont (labelFont);
    g.drawText ("Level of denoising",
                juce::Rectangle<float> (48.0f, (float) (int) (T + 172.0f), (float) (int) cw, 18.0f), left, true);

    g.setColour (palette::text);

    // Eleven ticks mark tenths of the column width, above and below the slider track.
    for (int i = 0; i <= 10; ++i)
    {
        const float x = margin + (float) i * cw / 10.0f;
        g.fillRect (x, T + 214.0f, 1.0f, 8.0f);
        g.fillRect (x, T + 260.0f, 1.0f, 8.0f);
    }

    const auto labelY = (float) (int) (T + 274.0f);
    g.drawText ("Light", juce::Rectangle<float> (48.0f, labelY, 60.0f, 18.0f), left, true);
    g.drawText ("Regular",
                juce::Rectangle<float> ((float) (int) (cw * 0.4f + 48.0f), labelY, (float) (int) (cw * 0.2f), 18.0f),
                juce::Justification::centred, true);
    g.drawText ("Strong", juce::Rectangle<float> ((float) (int) (cw + 48.0f - 60.0f), labelY, 60.0f, 18.0f),
                juce::Justification::centredRight, true);

    // Right column: playback.
    g.setColour (palette::tertiaryText);
    g.drawText ("Playback",
                juce::Rectangle<float> ((float) (int) rx, (float) (int) (T + 172.0f), (float) (int) cw, 18.0f), left,
                true);

    g.setColour (yellow);
    g.drawRoundedRectangle (rx, T + 200.0f, cw, 80.0f, 4.0f, 2.0f);

    // The toggle's bounds are stored during paint, so any test against them uses the last painted
    // position.
    abToggleBounds = { rx + 30.0f, T + 230.0f, 36.0f, 20.0f };
    // abToggleAnim blends from the off colours at 0 to the accent at 1 and slides the knob 16
    // pixels, from rx + 32 to rx + 48.
    g.setColour (switchFill.interpolatedWith (palette::accent, abToggleAnim));
    g.fillRoundedRectangle (abToggleBounds, 10.0f);
    g.setColour (palette::text.interpolatedWith (palette::accent, abToggleAnim));
    g.drawRoundedRectangle (abToggleBounds, 10.0f, 1.0f);

    g.setColour (juce::Colours::white);
    g.fillEllipse (rx + 32.0f + 16.0f * abToggleAnim, T + 233.0f, 14.0f, 14.0f);

    g.setColour (palette::text);
    g.setFont (toggleFont);
    g.drawText ("denoised",
                juce::Rectangle<float> ((float) (int) (rx + 74.0f), (float) (int) (T + 229.0f), 100.0f, 22.0f), left,
                true);

    g.setColour (yellow);
    g.setFont (labelFont);
    g.drawText ("Listen to the difference!",
                juce::Rectangle<float> ((float) (int) (rx + cw - 200.0f), (float) (int) (T + 229.0f), 170.0f, 22.0f),
                juce::Justification::centredRight, true);
}

void ResultsComponent::paintOverChildren (juce::Graphics& g)
{
    // No dot is drawn while the save overlay shows, so it never draws over the overlay.
    if (saveOverlay.isVisible())
        return;

    // The playhead dot overlaps the bottom of the waveform.
    const auto f = (float) playedFraction();
    // The dot's centre follows the played fraction along the bar, at the bar's vertical middle.
    const float cx = progressBarBounds.getX() + f * progressBarBounds.getWidth();
    const float cy = progressBarBounds.getY() + progressBarBounds.getHeight() * 0.5f;
    g.setColour (palette::accent);
    g.fillEllipse (cx - 8.0f, cy - 8.0f, 16.0f, 16.0f);
}
