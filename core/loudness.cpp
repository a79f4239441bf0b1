/*
 * Measures the gated integrated loudness of a mono signal and returns the gain that brings it to
 * the target level. The samples are copied into doubles and run through the two K-weighting biquad
 * stages. They are then cut into overlapping blocks, whose levels pass an absolute and then a
 * relative gate. The power average of the kept blocks sets the gain, which is clamped to plus or
 * minus 40 dB.
 */
#include "core/loudness.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nelvaro {

namespace {

constexpr double block_seconds = 0.4;
constexpr double step_seconds = 0.1;
constexpr double k_offset_db = -0.691;
constexpr double mean_square_floor = 1e-10;
constexpr double absolute_gate_lufs = -70.0;
constexpr double relative_gate_lu = 10.0;
constexpr double gain_limit_db = 40.0;

double mean_square(const double* values, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += values[i] * values[i];
    return sum / count;
}

double block_loudness(const double* values, int count)
{
    // The floor keeps the logarithm finite on silence: an all-zero block gives about -100.7 LUFS,
    // which is below the absolute gate.
    return 10.0 * std::log10(mean_square(values, count) + mean_square_floor) + k_offset_db;
}

// Loudness of the power-average of the given block levels.
double power_average_lufs(const std::vector<double>& levels)
{
    // Levels go back to power, are averaged and turned into dB again, so levels must not be empty.
    // Example: -20 and -30 give 10 · log10((0.01 + 0.001) / 2) ≈ -22.6.
    double sum = 0.0;
    for (double l : levels)
        sum += std::pow(10.0, l / 10.0);
    return 10.0 * std::log10(sum / static_cast<double>(levels.size()));
}

float limited_gain(double loudness)
{
    // Example: a loudness of -50 LUFS gives +18 dB, -80 gives +48 clamped to +40, and 0 gives -32.
    double g = loudness_target_lufs - loudness;
    if (g >= gain_limit_db)
        g = gain_limit_db;
    g = std::max(g, -gain_limit_db);
    return static_cast<float>(g);
}

} // namespace

KWeightingCoefficients k_weighting_coefficients(int sample_rate)
{
    // The two common rates use fixed tables, and any other rate computes both stages below from
    // the rate.
    if (sample_rate == 44100)
        return {1.53090959, -2.65116903, 1.16916686, -1.66375011, 0.71265753,
                0.99460781, -1.98921562, 0.99460781, -1.98920104, 0.9892302};
    if (sample_rate == 48000)
        return {1.53512485, -2.69169618, 1.19839281, -1.69065929, 0.73248077,
                0.99480702, -1.98961404, 0.99480702, -1.98958709, 0.989641};

    const double fs = static_cast<double>(sample_rate);
    KWeightingCoefficients c{};

    // Stage 1: high shelf of about +4 dB above 1.7 kHz.
    {
        const double K = std::tan(5284.078578647628 / fs);
        const double Vh = std::pow(10.0, 0.19999219269866736);
        const double Vb = std::pow(Vh, 0.4996667741545416);
        const double Q = 0.7071752369554196;
        const double a0 = 1.0 + K / Q + K * K;
        c[0] = (Vh + Vb * K / Q + K * K) / a0;
        c[1] = 2.0 * (K * K - Vh) / a0;
        c[2] = (Vh - Vb * K / Q + K * K) / a0;
        c[3] = 2.0 * (K * K - 1.0) / a0;
        c[4] = (1.0 - K / Q + K * K) / a0;
    }
    // Stage 2: second-order high-pass at 38 Hz, Q 1/sqrt(2).
    {
        const double K = std::tan(119.8061151453059 / fs);
        const double s = std::sqrt(2.0) * K;
        const double a0 = 1.0 + s + K * K;
        c[5] = 1.0 / a0;
        c[6] = -2.0 / a0;
        c[7] = 1.0 / a0;
        c[8] = 2.0 * (K * K - 1.0) / a0;
        c[9] = (1.0 - s + K * K) / a0;
    }
    return c;
}

// The state is read at entry and written back at exit, so processing consecutive chunks with the
// same state matches one call over the whole signal.
void apply_biquad(double* values, int count, double b0, double b1, double b2,
                  double a1, double a2, BiquadState& state)
{
    double x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
    for (int i = 0; i < count; ++i)
    {
        const double x = values[i];
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        values[i] = y;
    }
    state = {x1, x2, y1, y2};
}

float compute_loudness_gain_db(const float* mono, int num_samples, int sample_rate)
{
    if (num_samples <= 0 || mono == nullptr)
        return 0.0f;

    // Filtering runs in double on a copy, so the caller's samples stay unchanged.
    std::vector<double> x(mono, mono + num_samples);
    const KWeightingCoefficients c = k_weighting_coefficients(sample_rate);
    // Both stages start from zero state, as if silence came before the signal.
    BiquadState stage1{}, stage2{};
    apply_biquad(x.data(), num_samples, c[0], c[1], c[2], c[3], c[4], stage1);
    apply_biquad(x.data(), num_samples, c[5], c[6], c[7], c[8], c[9], stage2);

    // Example: 48,000 Hz gives blocks of 19,200 samples every 4,800, so one second yields 7
    // blocks.
    const int block = static_cast<int>(sample_rate * block_seconds);
    const int step = static_cast<int>(sample_rate * step_seconds);

    // A signal shorter than one block is measured as a whole, without gating.
    if (block > num_samples || block <= 0 || step <= 0)
        return limited_gain(block_loudness(x.data(), num_samples));

    std::vector<double> gated;
    for (long long start = 0; start + block <= num_samples; start += step)
    {
        const double l = block_loudness(x.data() + start, block);
        if (l > absolute_gate_lufs)
            gated.push_back(l);
    }
    if (gated.empty())
        return static_cast<float>(gain_limit_db);

    const double relative_gate = power_average_lufs(gated) - relative_gate_lu;
    std::vector<double> kept;
    for (double l : gated)
        if (l > relative_gate)
            kept.push_back(l);
    // This keeps the final average from running over an empty list.
    if (kept.empty())
        kept = gated;

    return limited_gain(power_average_lufs(kept));
}

} // namespace nelvaro
