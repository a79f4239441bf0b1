// The framework's basic audio formats as the application uses them: WAV and
// FLAC written and read back, and an MP3 made by the lame encoder decoded by
// the MP3 reader the pipeline registers in the framework's place (libmpg123;
// the framework's own MP3 decoder is not built).
#include "pipeline/decoding/mp3_audio_format.h"
#include "support/temp_folder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int numFrames = 88200;

// Left 440 Hz, right 660 Hz, both at half scale.
juce::AudioBuffer<float> makeTone()
{
    juce::AudioBuffer<float> buffer (2, numFrames);

    for (int i = 0; i < numFrames; ++i)
    {
        const auto t = (double) i / sampleRate;
        buffer.setSample (0, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
        buffer.setSample (1, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * t)));
    }

    return buffer;
}

void writeAudio (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& buffer, int bits)
{
    file.deleteFile();
    auto stream = std::unique_ptr<juce::OutputStream> (file.createOutputStream());
    ASSERT_NE (stream, nullptr);

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr) << format.getFormatName() << " " << bits << " bits";
    stream.release(); // the writer owns it now

    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
}

struct Decoded
{
    juce::String formatName;
    double sampleRate = 0;
    int numChannels = 0;
    juce::int64 length = 0;
    juce::AudioBuffer<float> audio;
};

Decoded readAudio (const juce::File& file)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    manager.registerFormat (new nelvaro::Mp3AudioFormat(), false);

    Decoded d;
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));

    if (reader == nullptr)
        return d;

    d.formatName = reader->getFormatName();
    d.sampleRate = reader->sampleRate;
    d.numChannels = (int) reader->numChannels;
    d.length = reader->lengthInSamples;
    d.audio.setSize (d.numChannels, (int) d.length);
    d.audio.clear();

    if (! reader->read (&d.audio, 0, (int) d.length, 0, true, true))
        d.audio.setSize (0, 0);

    return d;
}

class AudioFormatsTest : public ::testing::Test
{
protected:
    nelvaro::test::TempFolder folder { "nelvaro_formats" };
    const juce::File& dir = folder.dir;
};
} // namespace

TEST_F (AudioFormatsTest, LosslessFormatsReadBackWhatWasWritten)
{
    const auto tone = makeTone();

    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;

    struct Case
    {
        juce::AudioFormat* format;
        const char* fileName;
        int bits;
        const char* expectedFormatName;
    };

    const Case cases[] = {
        { &wav, "tone16.wav", 16, "WAV file" },
        { &wav, "tone24.wav", 24, "WAV file" },
        { &flac, "tone16.flac", 16, "FLAC file" },
        { &flac, "tone24.flac", 24, "FLAC file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        const auto file = dir.getChildFile (c.fileName);
        writeAudio (*c.format, file, tone, c.bits);

        const auto d = readAudio (file);
        ASSERT_EQ (d.formatName, c.expectedFormatName);
        EXPECT_EQ (d.sampleRate, sampleRate);
        ASSERT_EQ (d.numChannels, 2);
        ASSERT_EQ (d.length, numFrames);
        ASSERT_EQ (d.audio.getNumSamples(), numFrames);

        // Quantisation to the written word length is the only change.
        const float tolerance = 1.0f / (float) (1 << (c.bits - 1));
        float worst = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < numFrames; ++i)
                worst = std::max (worst, std::abs (d.audio.getSample (ch, i) - tone.getSample (ch, i)));

        EXPECT_LE (worst, tolerance);
        EXPECT_GT (d.audio.getMagnitude (0, 0, numFrames), 0.49f);
    }
}

TEST_F (AudioFormatsTest, Mp3MadeByLameDecodesToTheSameTone)
{
    const auto tone = makeTone();
    const auto wavFile = dir.getChildFile ("tone.wav");
    const auto mp3File = dir.getChildFile ("tone.mp3");

    juce::WavAudioFormat wav;
    writeAudio (wav, wavFile, tone, 16);

    juce::ChildProcess lame;
    ASSERT_TRUE (lame.start (juce::StringArray { "lame", "--quiet", "-b", "192",
                                                 wavFile.getFullPathName(), mp3File.getFullPathName() },
                             0))
        << "the lame encoder is missing (scripts/setup installs it)";
    ASSERT_TRUE (lame.waitForProcessToFinish (120000));
    ASSERT_EQ (lame.getExitCode(), 0u);
    ASSERT_TRUE (mp3File.existsAsFile());

    const auto d = readAudio (mp3File);
    ASSERT_EQ (d.formatName, "MP3 file");
    EXPECT_EQ (d.sampleRate, sampleRate);
    ASSERT_EQ (d.numChannels, 2);

    // The encoder's delay and the padding of the last frame, recorded in its
    // first frame, are removed: exactly the samples that were encoded.
    EXPECT_EQ (d.length, numFrames);
    ASSERT_EQ (d.audio.getNumSamples(), (int) d.length);

    // Find the delay on the left channel within less than half a period of
    // the 440 Hz tone (none is left), then compare both channels at that
    // delay over the middle of the tone.
    const int start = 4096, span = 44100;
    auto correlation = [&] (int ch, int lag) {
        double xy = 0, xx = 0, yy = 0;

        for (int i = start; i < start + span; ++i)
        {
            const double x = tone.getSample (ch, i);
            const double y = d.audio.getSample (ch, i + lag);
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }

        return xy / std::sqrt (xx * yy + 1e-30);
    };

    int bestLag = 0;
    double best = -2.0;

    for (int lag = -40; lag <= 40; ++lag)
    {
        const auto c = correlation (0, lag);

        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }

    EXPECT_EQ (bestLag, 0);
    EXPECT_GT (correlation (0, bestLag), 0.99);
    EXPECT_GT (correlation (1, bestLag), 0.99) << "right channel at delay " << bestLag;

    // The level survives the encoding.
    const auto level = d.audio.getRMSLevel (0, start + bestLag, span);
    EXPECT_NEAR (level, 0.5f / std::sqrt (2.0f), 0.02f);
}
