#pragma once

#include <Eigen/Core>

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/filterbank.h"
#include "core/parameter_set.h"
#include "core/real_fft.h"

namespace nelvaro {

// Per-channel streaming noise-reduction engine.
//
// The owner feeds one hop of 256 samples per call and receives 256 processed
// samples. Inside, a 1024-sample window advances by 256 samples per hop; each
// window is Hann-windowed, transformed into 513 bins, reduced band by band by a
// soft-knee downward expander (27 bands, see Filterbank) under the parameter
// set in force at the current sample position, transformed back, windowed
// again and overlap-added. With a look-ahead of `history_frames` hops the band
// gains computed on the newest frame are applied to the frame received that
// many hops earlier.
//
// Latency: output sample j reproduces input sample j - latency(history_frames)
// = 768 + 256 * max(history_frames, 0); 1,536 samples with the look-ahead of 3
// that the application uses. With every gain at 0 dB the output equals the
// delayed input up to single-precision rounding.
//
// Threading: no locks; one thread at a time drives a processor, and the
// owner's calls (schedule edits, seek, threshold offset) happen on that thread
// between hops. process_streaming(), seek() and set_threshold_offset() do not
// allocate (after the output vector has its 256 samples).
//
// Not copyable; movable. A moved-from processor holds no buffers, no schedule,
// no filterbank and no FFT plan, and is only destroyed (process_streaming() on
// it outputs silence).
class SpectralProcessor
{
public:
    using Vector = Eigen::Matrix<float, Eigen::Dynamic, 1>;
    using ComplexVector = Eigen::Matrix<std::complex<float>, Eigen::Dynamic, 1>;

    static constexpr int fft_size = 1024;
    static constexpr int hop_size = 256;
    static constexpr int num_bins = fft_size / 2 + 1; // 513

    // Delay of the output against the input, in samples.
    static constexpr int latency(int history_frames)
    {
        return 768 + hop_size * (history_frames > 0 ? history_frames : 0);
    }

    // Throws std::invalid_argument("make_filterbank: invalid sample_rate or
    // fft_size") when sample_rate < 1. history_frames <= 0 selects the direct
    // path (no look-ahead).
    SpectralProcessor(int sample_rate, int history_frames);
    SpectralProcessor(SpectralProcessor&& other) noexcept;
    SpectralProcessor& operator=(SpectralProcessor&& other) noexcept;
    SpectralProcessor(const SpectralProcessor&) = delete;
    SpectralProcessor& operator=(const SpectralProcessor&) = delete;
    ~SpectralProcessor();

    // Processes one hop. The input holds at most 256 samples (missing samples
    // count as zeros, the engine still advances a full hop and sample_position
    // advances by the number given); more throws
    // std::runtime_error("streaming_input_buffer is too large") before any
    // state changes. The output is resized to 256 when its size differs.
    void process_streaming(const Vector& streaming_input_buffer, Vector& output);

    // The same on plain arrays: `count` input samples (at most 256), `output`
    // receives exactly 256 samples. `input` and `output` may not overlap.
    void process_streaming(const float* streaming_input_buffer, int count, float* output);

    // Back to the initial signal state: zero band gains, buffers and look-ahead
    // rings, empty schedule, sample_position 0. Keeps current_parameters and
    // the threshold offset.
    void reset();

    // Restarts the engine at `position` after a seek: the signal state goes
    // back to the initial one as with reset(), but the schedule stays and the
    // next hop is looked up at `position`. Entries before the position change
    // nothing from there on (each hop blends only the entries around it), so
    // the whole schedule may stay. Allocates nothing.
    void seek(std::int64_t position);

    // An offset in dB added to `threshold_db` of the scheduled sets that a
    // hop's set is blended from, as if they had been scheduled with it (the
    // playback's strength). The schedule itself is never changed. 0 (the
    // default) uses the sets as scheduled; kept by reset() and seek().
    void set_threshold_offset(float offset_db) { threshold_offset_db = offset_db; }
    float threshold_offset() const { return threshold_offset_db; }

    // Schedule edits. add_parameters inserts a copy only when the position is
    // not yet scheduled (an existing entry stays; no error).
    // clear_parameters empties the schedule (current_parameters unchanged).
    void add_parameters(std::int64_t position, const ParameterSet& set);
    void clear_parameters();

    // Overwrites `out` with the set in force at `position`: linear blend of all
    // 33 values between the neighbouring entries, the first set before the
    // first entry, the last set after the last one; `out` untouched when the
    // timeline is empty.
    static void interpolate_parameters(const ParameterTimeline& timeline,
                                       std::int64_t position, ParameterSet& out);
    // The same with `threshold_offset_db` added to `threshold_db` of the sets
    // taken from the timeline before they are blended; an offset of 0 is the
    // plain lookup above.
    static void interpolate_parameters(const ParameterTimeline& timeline, std::int64_t position,
                                       ParameterSet& out, float threshold_offset_db);

    // Periodic Hann window: out[i] = in[i] * 0.5 * (1 - cos(2 pi i / N)).
    // Returns false (output untouched) when the sizes differ. In place is fine.
    static bool apply_hann_window(const Vector& input, Vector& output);

    // Band gain computer. compute_band_gains updates band_gain_db and the five
    // per-band working arrays from 513 bin magnitudes; compute_gains also
    // applies the gains to the same magnitudes into `output_magnitudes`.
    void compute_band_gains(const Vector& magnitudes, const ParameterSet& set);
    void compute_gains(const Vector& magnitudes, Vector& output_magnitudes, const ParameterSet& set);

    // Spreads `band_gains_db` over the bins (bin_gain_db, bin_gain) and fills
    // output_magnitude with bin_gain * magnitudes * 10^(output_gain_db / 20).
    void apply_bin_gains(const std::array<float, num_bands>& band_gains_db,
                         const Vector& magnitudes, const ParameterSet& set);

    // Smoothing coefficient for a 10 %-90 % time in ms at a frame rate in
    // frames per second: exp(-ln 9 / (time_ms / 1000 * frame_rate)). Times of
    // 0 or below (and NaN) give 0: the gain takes its target at once.
    static float smoothing_coefficient(float time_ms, float frame_rate);

    // --- State (read by tests and tools; owners change it through the
    // operations above) ---

    std::array<float, num_bands> band_gain_db{}; // smoothed band gains, dB
    Vector input_window;                         // last 1024 input samples
    Vector windowed_frame;                       // input_window * Hann
    Vector output_frame;                         // inverse FFT, windowed, scaled by 2/3
    Vector overlap_add;                          // accumulator; first 256 = output of a hop

    ParameterTimeline parameters;       // the schedule
    std::int64_t sample_position = 0;   // input samples fed since construction or reset

    ComplexVector spectrum;        // bins of the current frame
    Vector magnitude;              // |spectrum|
    Vector output_magnitude;       // magnitudes after the gains
    ComplexVector output_spectrum; // bins handed to the inverse FFT

    std::array<float, num_bands> band_level{};
    std::array<float, num_bands> band_threshold_db{};
    std::array<float, num_bands> band_level_db{};
    std::array<float, num_bands> band_output_db{};
    std::array<float, num_bands> band_target_db{};
    std::array<float, num_bins> bin_gain_db{};
    std::array<float, num_bins> bin_gain{};

    ParameterSet current_parameters{}; // set in force for the current frame
    int sample_rate = 0;
    Filterbank filterbank;
    RealFft fft;                       // plan and work arrays of the 1024-point FFT

    int history_frames = 0;
    int history_index = 0;
    std::vector<Vector> magnitude_history;        // look-ahead ring of magnitudes
    std::vector<ComplexVector> spectrum_history;  // look-ahead ring of complex spectra

private:
    void process_frame();
    void find_band_ranges();
    void take_from(SpectralProcessor& other) noexcept;

    // Window tables: Hann for the analysis, Hann * 2/3 / 1024 for the synthesis
    // (folds the overlap-add factor and the inverse FFT scale).
    std::array<float, fft_size> analysis_window{};
    std::array<float, fft_size> synthesis_window{};
    float threshold_offset_db = 0.0f; // see set_threshold_offset
        // Non-zero rows of each filterbank column: [band_first_bin, band_end_bin).
    std::array<int, num_bands> band_first_bin{};
    std::array<int, num_bands> band_end_bin{};
};

} // namespace nelvaro
