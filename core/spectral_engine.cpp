/*
 * Runs a streaming spectral expander. Each call slides up to one hop of samples into a
 * 1,024-sample window, applies a Hann window and an FFT, and measures the 27 band levels through
 * the analysis matrix. It turns those levels into smoothed expander gains, spreads the gains over
 * the bins through the synthesis matrix, then inverts the spectrum and overlap-adds the result.
 * Parameter sets come from a timeline blended by sample position. With a history, the current
 * frame's gains scale a frame stored that many hops earlier. seek and reset clear the signal
 * state.
 */
#include "core/spectral_engine.h"

#include "core/spectral_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define NELVARO_HAS_MXCSR 1
#endif

namespace nelvaro {

namespace {

constexpr int window_size = SpectralProcessor::fft_size;
constexpr int hop = SpectralProcessor::hop_size;
constexpr int bins = SpectralProcessor::num_bins;
constexpr int bands = static_cast<int>(num_bands);

constexpr double two_pi = 6.283185307179586;
// An exponential takes ln 9 time constants to go from 10 % to 90 %. smoothing_coefficient uses
// this to turn those times into a per-frame coefficient.
constexpr float ln_9 = 2.19722457733621956f;
constexpr float overlap_add_factor = 2.0f / 3.0f;  // Hann twice at 75 % overlap sums to 1.5

// Periodic Hann factor, computed in double from single-precision i and N.
double hann_factor(int i, int n)
{
    const double x = static_cast<double>(static_cast<float>(i)) / static_cast<double>(static_cast<float>(n));
    return 0.5 * (1.0 - std::cos(two_pi * x));
}

// Flushes denormals to zero while the engine runs a hop: deep attenuations
// (band gains of -1000 dB and below) would otherwise fill the FFT with
// denormal numbers, which are very slow on x86.
class ScopedFlushDenormals
{
public:
#ifdef NELVARO_HAS_MXCSR
    // Saves the caller's control register and restores it on destruction, so the flush mode lasts
    // only one hop; without SSE the class is empty and does nothing.
    ScopedFlushDenormals() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040u); }
    ~ScopedFlushDenormals() { _mm_setcsr(saved); }

private:
    unsigned int saved;
#endif
};

} // namespace

// May throw from make_filterbank or from the RealFft constructor. The history ring is allocated
// only when history_frames > 0.
SpectralProcessor::SpectralProcessor(int sample_rate_, int history_frames_)
    : sample_rate(sample_rate_),
      filterbank(make_filterbank(sample_rate_, fft_size)),
      fft(fft_size),
      history_frames(history_frames_)
{
    input_window = Vector::Zero(window_size);
    windowed_frame = Vector::Zero(window_size);
    output_frame = Vector::Zero(window_size);
    overlap_add = Vector::Zero(window_size);
    spectrum = ComplexVector::Zero(bins);
    magnitude = Vector::Zero(bins);
    output_magnitude = Vector::Zero(bins);
    output_spectrum = ComplexVector::Zero(bins);
    if (history_frames > 0)
    {
        magnitude_history.assign(static_cast<std::size_t>(history_frames), Vector::Zero(bins));
        spectrum_history.assign(static_cast<std::size_t>(history_frames), ComplexVector::Zero(bins));
    }

    const float synthesis_scale = 1.0f / static_cast<float>(fft_size); // exact: a power of two
    for (int i = 0; i < window_size; ++i)
    {
        // The synthesis window folds the overlap-add factor and the inverse FFT's 1/1,024 into the
        // Hann table. At i = 512 the Hann factor is 1, so the synthesis value is 2/3 / 1,024 ≈
        // 0.000651.
        analysis_window[static_cast<std::size_t>(i)] = static_cast<float>(hann_factor(i, window_size));
        synthesis_window[static_cast<std::size_t>(i)] =
            analysis_window[static_cast<std::size_t>(i)] * overlap_add_factor * synthesis_scale;
    }
    // Needs the filterbank built above; later loops visit only each band's [first, end) rows.
    find_band_ranges();
}

SpectralProcessor::SpectralProcessor(SpectralProcessor&& other) noexcept { take_from(other); }

SpectralProcessor& SpectralProcessor::operator=(SpectralProcessor&& other) noexcept
{
    if (this != &other)
        take_from(other);
    return *this;
}

SpectralProcessor::~SpectralProcessor() = default;

// Shared by move construction and move assignment. Afterwards the source has empty buffers, no
// schedule, an empty FFT and no band ranges, so its process_streaming outputs zeros.
void SpectralProcessor::take_from(SpectralProcessor& other) noexcept
{
    // Owned things move and leave the source empty ...
    input_window = std::move(other.input_window);
    windowed_frame = std::move(other.windowed_frame);
    output_frame = std::move(other.output_frame);
    overlap_add = std::move(other.overlap_add);
    parameters = std::move(other.parameters);
    spectrum = std::move(other.spectrum);
    magnitude = std::move(other.magnitude);
    output_magnitude = std::move(other.output_magnitude);
    output_spectrum = std::move(other.output_spectrum);
    filterbank = std::move(other.filterbank);
    fft = std::move(other.fft);
    magnitude_history = std::move(other.magnitude_history);
    spectrum_history = std::move(other.spectrum_history);

    // (Eigen's move assignment swaps: empty the source explicitly.)
    other.input_window.resize(0);
    other.windowed_frame.resize(0);
    other.output_frame.resize(0);
    other.overlap_add.resize(0);
    other.parameters.clear();
    other.spectrum.resize(0);
    other.magnitude.resize(0);
    other.output_magnitude.resize(0);
    other.output_spectrum.resize(0);
    other.magnitude_history.clear();
    other.spectrum_history.clear();

    // ... plain values are copied.
    band_gain_db = other.band_gain_db;
    sample_position = other.sample_position;
    band_level = other.band_level;
    band_threshold_db = other.band_threshold_db;
    band_level_db = other.band_level_db;
    band_output_db = other.band_output_db;
    band_target_db = other.band_target_db;
    bin_gain_db = other.bin_gain_db;
    bin_gain = other.bin_gain;
    current_parameters = other.current_parameters;
    sample_rate = other.sample_rate;
    history_frames = other.history_frames;
    history_index = other.history_index;
    threshold_offset_db = other.threshold_offset_db;
    analysis_window = other.analysis_window;
    synthesis_window = other.synthesis_window;
    band_first_bin = other.band_first_bin;
    band_end_bin = other.band_end_bin;
    // With every range at 0..0, apply_bin_gains on the source skips every band.
    other.band_first_bin.fill(0); // the source's filterbank is empty now
    other.band_end_bin.fill(0);
}

void SpectralProcessor::find_band_ranges()
{
    // A band whose rows are zero in both matrices keeps 0..0 and is skipped later. A matrix of the
    // wrong size, such as a moved-from one, leaves every band empty.
    band_first_bin.fill(0);
    band_end_bin.fill(0);
    const auto& w = filterbank.synthesis;
    if (w.rows() != bins || w.cols() != bands)
        return;
    for (int b = 0; b < bands; ++b)
    {
        int first = -1;
        int last = -1;
        for (int k = 0; k < bins; ++k)
        {
            if (w(k, b) != 0.0f || filterbank.analysis(k, b) != 0.0f)
            {
                if (first < 0)
                    first = k;
                last = k;
            }
        }
        if (first >= 0)
        {
            band_first_bin[static_cast<std::size_t>(b)] = first;
            band_end_bin[static_cast<std::size_t>(b)] = last + 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Schedule

void SpectralProcessor::add_parameters(std::int64_t position, const ParameterSet& set)
{
    // Duplicate positions are ignored, so the first set given for a position wins; the hint
    // inserts at the place already found.
    auto it = parameters.lower_bound(position);
    if (it != parameters.end() && it->first == position)
        return; // already scheduled: the first set stays
    parameters.emplace_hint(it, position, set);
}

void SpectralProcessor::clear_parameters() { parameters.clear(); }

void SpectralProcessor::interpolate_parameters(const ParameterTimeline& timeline, std::int64_t position,
                                               ParameterSet& out, float threshold_offset_db)
{
    if (threshold_offset_db == 0.0f)
    {
        interpolate_parameters(timeline, position, out);
        return;
    }
    if (timeline.empty())
        return;
    const auto after = timeline.lower_bound(position);
    // Outside the timeline's range, the nearest set is copied and the offset is added to its
    // threshold.
    if (after == timeline.begin() || after == timeline.end())
    {
        out = after == timeline.begin() ? after->second : std::prev(after)->second;
        out.threshold_db += threshold_offset_db;
        return;
    }
    const auto before = std::prev(after);
    // Every value comes from the plain blend, and the threshold is then overwritten below.
    interpolate_parameters(timeline, position, out);
    // Rounded as the blend of two sets that were scheduled with the offset.
    const float w = static_cast<float>(after->first - position) /
                    static_cast<float>(after->first - before->first);
    out.threshold_db = (before->second.threshold_db + threshold_offset_db) * w
                     + (after->second.threshold_db + threshold_offset_db) * (1.0f - w);
}

void SpectralProcessor::interpolate_parameters(const ParameterTimeline& timeline,
                                               std::int64_t position, ParameterSet& out)
{
    if (timeline.empty())
        return;
    // A position equal to a key gets that key's set: the first key is copied directly, and for any
    // later key w below is 0, so the later set is taken whole.
    const auto after = timeline.lower_bound(position); // first key >= position
    if (after == timeline.begin())
    {
        out = after->second; // on or before the first entry
        return;
    }
    const auto before = std::prev(after); // largest key < position
    if (after == timeline.end())
    {
        out = before->second; // past the last entry
        return;
    }
    // Weight of the earlier set. Example: keys 0 and 1,000 at position 250 give w = 0.75, so each
    // value is 0.75 · earlier + 0.25 · later.
    const float w = static_cast<float>(after->first - position) /
                    static_cast<float>(after->first - before->first);
    const float* a = before->second.as_array();
    const float* b = after->second.as_array();
    float* o = out.as_array();
    for (std::size_t i = 0; i < num_parameters; ++i)
        o[i] = a[i] * w + b[i] * (1.0f - w);
}

// ---------------------------------------------------------------------------
// Streaming

bool SpectralProcessor::apply_hann_window(const Vector& input, Vector& output)
{
    // Uses hann_factor directly rather than the table. Returns false and leaves the output
    // untouched when the sizes differ.
    if (input.size() != output.size())
        return false;
    const int n = static_cast<int>(input.size());
    for (int i = 0; i < n; ++i)
        output[i] = static_cast<float>(static_cast<double>(input[i]) * hann_factor(i, n));
    return true;
}

void SpectralProcessor::process_streaming(const Vector& streaming_input_buffer, Vector& output)
{
    const Eigen::Index count = streaming_input_buffer.size();
    if (count > hop)
        throw std::runtime_error("streaming_input_buffer is too large");
    if (output.size() != hop)
    {
        // Input and output are the same vector, and resizing it would drop the samples. So they
        // are first copied to the stack; count is at most hop here.
        if (&output == &streaming_input_buffer)
        {
            float saved[hop];
            std::copy_n(streaming_input_buffer.data(), count, saved);
            output.resize(hop);
            process_streaming(saved, static_cast<int>(count), output.data());
            return;
        }
        output.resize(hop);
    }
    process_streaming(streaming_input_buffer.data(), static_cast<int>(count), output.data());
}

void SpectralProcessor::process_streaming(const float* streaming_input_buffer, int count, float* output)
{
    if (count > hop)
        throw std::runtime_error("streaming_input_buffer is too large");
    // A negative count or a null input is treated as an empty hop: the window still advances and
    // zeros enter.
    if (count < 0 || streaming_input_buffer == nullptr)
        count = 0;

    // Even here the output is filled with zeros and the position advances.
    if (!fft.valid() || input_window.size() != window_size)
    {
        // Moved-from processor: nothing to process with.
        std::fill_n(output, hop, 0.0f);
        sample_position += count;
        return;
    }

    ScopedFlushDenormals no_denormals;

    // Advance the input window by one hop; the new hop enters at 768.
    float* window = input_window.data();
    // Shifts the window by one hop. Fewer than hop new samples are padded with zeros, so all 1,024
    // values stay defined.
    std::memmove(window, window + hop, sizeof(float) * (window_size - hop));
    std::copy_n(streaming_input_buffer, count, window + (window_size - hop));
    std::fill(window + (window_size - hop) + count, window + window_size, 0.0f);

    // Hann window (table) into windowed_frame and the FFT's input array.
    kernels::window_frame(window, analysis_window.data(), windowed_frame.data(), fft.time_data(), window_size);

    // Reads the FFT input filled just above and leaves the inverse transform in the same array.
    process_frame();

    // The FFT's real array now holds the unscaled inverse transform. Window it
    // again, scale by 2/3 and 1/1024 in one step, and overlap-add.
    kernels::overlap_add_frame(fft.time_data(), synthesis_window.data(), output_frame.data(), overlap_add.data(),
                               window_size, hop);

    std::copy_n(overlap_add.data(), hop, output);
    // The position advances by the samples given, not by hop, so a short last buffer does not push
    // the parameter lookup too far.
    sample_position += count;
}

void SpectralProcessor::process_frame()
{
    fft.forward();
    // Keeps both forms of the spectrum: the magnitudes drive the gains, and the complex bins are
    // scaled later.
    kernels::take_spectrum(fft.frequency_data(), spectrum.data(), magnitude.data(), bins);

    // Looked up at the first sample of this hop (sample_position not yet advanced).
    interpolate_parameters(parameters, sample_position, current_parameters, threshold_offset_db);

    compute_band_gains(magnitude, current_parameters);

    const std::complex<float>* source = spectrum.data();
    std::size_t slot = 0;
    // With a history, the slot at history_index holds the frame from history_frames hops ago. The
    // current frame's gains are applied to that older frame, so the output lags by history_frames
    // hops. After seek the slots are zero, so the first history_frames hops give zero spectra.
    if (history_frames > 0)
    {
        slot = static_cast<std::size_t>(history_index);
        apply_bin_gains(band_gain_db, magnitude_history[slot], current_parameters);
        source = spectrum_history[slot].data();
    }
    else
    {
        apply_bin_gains(band_gain_db, magnitude, current_parameters);
    }

    // The gains are real: scaling the complex bins equals rebuilding them from
    // the scaled magnitude and the unchanged phase.
    const float output_gain = std::pow(10.0f, current_parameters.output_gain_db / 20.0f);
    // Writes the scaled bins both into output_spectrum and into the FFT's complex array for the
    // inverse.
    kernels::scale_spectrum(source, bin_gain.data(), output_gain, output_spectrum.data(), fft.frequency_data(), bins);

    // Written only after the read, so the slot holds this frame until the ring comes round to it
    // again.
    if (history_frames > 0)
    {
        // Store the current frame in the slot just read.
        std::copy_n(magnitude.data(), bins, magnitude_history[slot].data());
        std::copy_n(spectrum.data(), bins, spectrum_history[slot].data());
        history_index = (history_index + 1) % history_frames;
    }

    // The inverse overwrites its complex input; output_spectrum keeps a copy of the bins.
    fft.inverse();
}

void SpectralProcessor::reset()
{
    // seek keeps the schedule, while reset also drops it.
    seek(0);
    parameters.clear();
}

void SpectralProcessor::seek(std::int64_t position)
{
    // Band gains restart at 0 dB and every buffer is zeroed, while current_parameters and the
    // schedule are kept.
    band_gain_db.fill(0.0f);
    input_window.setZero();
    windowed_frame.setZero();
    output_frame.setZero();
    overlap_add.setZero();
    sample_position = position;
    history_index = 0;
    for (auto& m : magnitude_history)
        m.setZero();
    for (auto& s : spectrum_history)
        s.setZero();
}

// ---------------------------------------------------------------------------
// Band gains

float SpectralProcessor::smoothing_coefficient(float time_ms, float frame_rate)
{
    // Not positive (or NaN): no smoothing. A negative time would give a
    // coefficient above 1, and the smoothing would diverge.
    if (!(time_ms > 0.0f) || !(frame_rate > 0.0f))
        return 0.0f;
    // Example: 48,000 Hz gives 187.5 frames per second, so 10 ms is 1.875 frames and the
    // coefficient is exp(-2.197 / 1.875) ≈ 0.31. Each frame then keeps 31 % of the old gain.
    return std::exp(-ln_9 / ((time_ms / 1000.0f) * frame_rate));
}

void SpectralProcessor::compute_band_gains(const Vector& magnitudes, const ParameterSet& set)
{
    // Frames per second at one frame per 256 samples: 48,000 Hz gives 187.5.
    const float frame_rate = static_cast<float>(sample_rate) * 0.00390625f;
    const float attack = smoothing_coefficient(set.attack_ms, frame_rate);
    const float release = smoothing_coefficient(set.release_ms, frame_rate);

    const float knee = set.knee_db;
    const float half_knee = knee * 0.5f;
    const float ratio = set.ratio;

    // Weighted mean of each band's magnitudes (only its non-zero weights),
    // and its level in dB between 1e-12 and 160.
    const float* columns[bands];
    // Eigen stores columns contiguously, so column b begins b · rows floats into the analysis
    // data.
    for (int b = 0; b < bands; ++b)
        columns[b] = filterbank.analysis.data() + static_cast<Eigen::Index>(b) * filterbank.analysis.rows();
    kernels::band_levels_db(columns, band_first_bin.data(), band_end_bin.data(), magnitudes.data(), band_level.data(),
                            band_level_db.data(), bands);

    for (int b = 0; b < bands; ++b)
    {
        const auto bi = static_cast<std::size_t>(b);

        const float threshold = set.noise_profile_db[bi] + set.threshold_db;
        band_threshold_db[bi] = threshold;
        const float level_db = band_level_db[bi];

        float out_db;
        // Below the knee, the level is pushed away from the threshold by ratio. Example: threshold
        // -60, knee 6, ratio 2 and level -70 give -80, a target of -10 dB.
        if (level_db < threshold - half_knee)
        {
            out_db = (level_db - threshold) * ratio + threshold;
        }
        else if (level_db <= threshold + half_knee)
        {
            const float twice_knee = knee + knee;
            if (twice_knee == 0.0f)
            {
                // Hard knee exactly at the threshold: both neighbouring
                // pieces give the input level here (target 0 dB).
                out_db = level_db;
            }
            else
            {
                // d runs from -knee at the lower knee edge to 0 at the upper edge, where the
                // output equals the level. At the lower edge the result is threshold - ratio ·
                // knee / 2, the same as the expansion branch, so the curve is continuous.
                const float d = (level_db - threshold) - half_knee;
                const float d2 = static_cast<float>(static_cast<double>(d) * static_cast<double>(d));
                out_db = ((1.0f - ratio) * d2) / twice_knee + level_db;
            }
        }
        else
        {
            out_db = level_db;
        }
        band_output_db[bi] = out_db;

        const float target = out_db - level_db;
        band_target_db[bi] = target;

        const float gain = band_gain_db[bi];
        // A rising gain uses release and a falling one uses attack. Example: gain 0, target -10
        // and attack coefficient 0.31 give -6.9 dB after one frame.
        const float c = target > gain ? release : attack;
        band_gain_db[bi] = target * (1.0f - c) + gain * c;
    }
}

// Computes gains from the given magnitudes, and copies the result out unless the caller passed
// output_magnitude itself.
void SpectralProcessor::compute_gains(const Vector& magnitudes, Vector& output_magnitudes, const ParameterSet& set)
{
    compute_band_gains(magnitudes, set);
    apply_bin_gains(band_gain_db, magnitudes, set);
    if (&output_magnitudes != &output_magnitude)
        output_magnitudes = output_magnitude;
}

void SpectralProcessor::apply_bin_gains(const std::array<float, num_bands>& band_gains_db,
                                        const Vector& magnitudes, const ParameterSet& set)
{
    // bin_gain_db = synthesis * band gains, over each band's non-zero rows.
    std::fill(bin_gain_db.begin(), bin_gain_db.end(), 0.0f);
    for (int b = 0; b < bands; ++b)
    {
        const auto bi = static_cast<std::size_t>(b);
        const int first = band_first_bin[bi];
        const int end = band_end_bin[bi];
        // An empty band, with no rows in either matrix, adds nothing.
        if (end <= first)
            continue;
        kernels::add_band_gain(filterbank.synthesis.col(b).data(), band_gains_db[bi], bin_gain_db.data(), first, end);
    }

    // 10^(dB / 20) as exp(dB * ln(10) / 20), vectorised.
    kernels::db_to_gain(bin_gain_db.data(), bin_gain.data(), bins);

    const float output_gain = std::pow(10.0f, set.output_gain_db / 20.0f);
    if (output_magnitude.size() != bins)
        output_magnitude.resize(bins);
    // Magnitude vectors shorter than bins are accepted: only the first n values are scaled, and
    // the rest of the output is zero.
    const int n = static_cast<int>(std::min<Eigen::Index>(magnitudes.size(), bins));
    kernels::scale_magnitudes(bin_gain.data(), magnitudes.data(), output_gain, output_magnitude.data(), n);
    std::fill(output_magnitude.data() + n, output_magnitude.data() + bins, 0.0f);
}

} // namespace nelvaro
