// Checks the engine's fast forms (window tables, real gains applied to the
// complex bins, sparse band products, vectorised powers of ten) against a
// plain, literal implementation of the processing steps: Hann recomputed per
// call, a naive DFT, magnitude and phase and back, dense filterbank products,
// powf per bin.
#include "core/spectral_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/engine_test_support.h"

namespace nelvaro {
namespace {

// N is the frame size and H the hop, a quarter of a frame. K = N/2 + 1 is the number of real-FFT
// bins.
constexpr int N = 1024;
constexpr int H = 256;
constexpr int K = 513;

// A literal, slow version of the processing steps: one call per 256-sample hop returns 256 output
// samples.
class ReferenceEngine
{
public:
    ReferenceEngine(int rate, int history) : rate(rate), history(history), fb(make_filterbank(rate, N))
    {
        input_window.assign(N, 0.0f);
        overlap.assign(N, 0.0f);
        // With history 0 the output uses the current frame's spectrum. Otherwise two rings of
        // `history` past spectra are kept.
        if (history > 0)
        {
            mag_hist.assign(static_cast<std::size_t>(history), std::vector<float>(K, 0.0f));
            phase_hist.assign(static_cast<std::size_t>(history), std::vector<float>(K, 0.0f));
        }
        for (int i = 0; i < N; ++i)
        {
            // The twiddle factors are indexed by (k * n) % N, so every angle comes from an exact
            // table entry in double.
            cos_table[i] = std::cos(6.283185307179586 * i / N);
            sin_table[i] = std::sin(6.283185307179586 * i / N);
        }
    }

    ParameterTimeline schedule;

    std::vector<float> hop(const float* in)
    {
        // This slides the 1024-sample window by one hop. The oldest 256 samples drop out and the
        // new hop fills the last quarter.
        std::copy(input_window.begin() + H, input_window.end(), input_window.begin());
        std::copy(in, in + H, input_window.begin() + (N - H));

        std::vector<float> frame(N);
        for (int i = 0; i < N; ++i)
            frame[i] = static_cast<float>(input_window[i] * hann(i));

        // Forward DFT, scale 1.
        std::vector<float> mag(K), phase(K);
        for (int k = 0; k < K; ++k)
        {
            double re = 0.0, im = 0.0;
            for (int n = 0; n < N; ++n)
            {
                // The largest product is 512 * 1023, which stays within int.
                const int idx = (k * n) % N;
                re += frame[n] * cos_table[idx];
                im -= frame[n] * sin_table[idx];
            }
            // For bins 0 and N/2 the sine sums vanish exactly. Zeroing the rounding residue keeps
            // their phase at 0 or pi.
            if (k == 0 || k == K - 1)
                im = 0.0;
            mag[k] = std::hypot(static_cast<float>(re), static_cast<float>(im));
            phase[k] = std::atan2(static_cast<float>(im), static_cast<float>(re));
        }

        // The set is looked up at the position of this hop before position advances at the end.
        SpectralProcessor::interpolate_parameters(schedule, position, current);
        // The band gains always follow the newest frame. With history, though, they are applied to
        // the spectrum from `history` hops earlier, which gives the look-ahead.
        band_gains(mag);

        std::vector<float> M = mag, P = phase;
        if (history > 0)
        {
            // The slot is read before it is overwritten, so the oldest stored spectrum is used.
            // For the first `history` hops that spectrum is all zeros. With history 3, slot then
            // cycles 0, 1, 2, 0.
            M = mag_hist[static_cast<std::size_t>(slot)];
            P = phase_hist[static_cast<std::size_t>(slot)];
            mag_hist[static_cast<std::size_t>(slot)] = mag;
            phase_hist[static_cast<std::size_t>(slot)] = phase;
            slot = (slot + 1) % history;
        }
        Eigen::VectorXf g(27);
        for (int b = 0; b < 27; ++b)
            g[b] = gain_db[b];
        // The synthesis matrix spreads the 27 band gains, in dB, onto the 513 bins.
        const Eigen::VectorXf bin_db = fb.synthesis * g;
        const float G = std::pow(10.0f, current.output_gain_db / 20.0f);

        std::vector<double> re(K), im(K);
        for (int k = 0; k < K; ++k)
        {
            const float out_mag = std::pow(10.0f, bin_db[k] / 20.0f) * (M[k] * G);
            re[k] = out_mag * std::cos(P[k]);
            im[k] = out_mag * std::sin(P[k]);
        }
        // Inverse DFT, scale 1/N (imaginary parts of bins 0 and N/2 dropped).
        std::vector<float> out_frame(N);
        for (int n = 0; n < N; ++n)
        {
            // Bin 0 and the alternating Nyquist bin appear once. Interior bins count twice because
            // of conjugate symmetry.
            double x = re[0] + re[K - 1] * ((n % 2) ? -1.0 : 1.0);
            for (int k = 1; k < K - 1; ++k)
            {
                const int idx = (k * n) % N;
                x += 2.0 * (re[k] * cos_table[idx] - im[k] * sin_table[idx]);
            }
            out_frame[n] = static_cast<float>(x / N);
        }
        for (int i = 0; i < N; ++i)
            out_frame[i] = static_cast<float>(out_frame[i] * hann(i)) * 0.6666667f;

        // Shift out the hop already emitted, clear the last quarter, then add the new frame. The
        // first H samples are then complete.
        std::copy(overlap.begin() + H, overlap.end(), overlap.begin());
        std::fill(overlap.begin() + (N - H), overlap.end(), 0.0f);
        for (int i = 0; i < N; ++i)
            overlap[i] += out_frame[i];
        position += H;
        return std::vector<float>(overlap.begin(), overlap.begin() + H);
    }

private:
    static double hann(int i, int n = N)
    {
        // i and n go through float before the double cosine, so the window values round the same
        // way on every call.
        return 0.5 * (1.0 - std::cos(6.283185307179586 * static_cast<double>(static_cast<float>(i)) /
                                     static_cast<double>(static_cast<float>(n))));
    }

    void band_gains(const std::vector<float>& mag)
    {
        Eigen::VectorXf m(K);
        for (int k = 0; k < K; ++k)
            m[k] = mag[k];
        const Eigen::VectorXf level = fb.analysis.transpose() * m;
        // 0.00390625 is 1/256, so F is hops per second: 44100 gives about 172.27.
        const float F = static_cast<float>(rate) * 0.00390625f;
        // After the attack time, that is t * F hops, the coefficient raised to that power is
        // exp(-ln 9) = 1/9, so one ninth of the gap remains. For 30 ms at 44100 that is about 5.17
        // hops and a coefficient near 0.654.
        const float A = std::exp(-std::log(9.0f) / ((current.attack_ms / 1000.0f) * F));
        const float Q = std::exp(-std::log(9.0f) / ((current.release_ms / 1000.0f) * F));
        for (int b = 0; b < 27; ++b)
        {
            // A band's threshold is its noise-profile value plus the set's threshold_db.
            const float T = current.noise_profile_db[b] + current.threshold_db;
            // Clamping to [1e-12, 160] keeps the level between -240 dB and about 44.1 dB, so log10
            // never sees zero.
            const float L = 20.0f * std::log10(std::min(std::max(level[b], 1e-12f), 160.0f));
            const float Kn = current.knee_db, h = Kn * 0.5f, R = current.ratio;
            float out;
            // This is a downward expander with a quadratic knee. Below T - h, each dB under T
            // becomes R dB: with R = 3, a level 6 dB under T comes out 18 dB under it. At L = T -
            // h both formulas give L - (R - 1) h, and at L = T + h the knee gives L, so the curve
            // is continuous.
            if (L < T - h)
                out = (L - T) * R + T;
            else if (L <= T + h)
            {
                const float d = (L - T) - h;
                out = ((1.0f - R) * static_cast<float>(static_cast<double>(d) * d)) / (Kn + Kn) + L;
            }
            else
                out = L;
            const float t = out - L;
            // A target above the current gain is a recovery and uses the release coefficient. A
            // deeper cut uses attack.
            const float c = t > gain_db[b] ? Q : A;
            gain_db[b] = t * (1.0f - c) + gain_db[b] * c;
        }
    }

    int rate;
    int history;
    Filterbank fb;
    std::vector<float> input_window, overlap;
    std::vector<std::vector<float>> mag_hist, phase_hist;
    int slot = 0;
    std::int64_t position = 0;
    ParameterSet current{};
    float gain_db[27] = {};
    double cos_table[N];
    double sin_table[N];
};

TEST(SpectralProcessorReference, MatchesThePlainAlgorithm)
{
    ParameterSet a = test::default_set();
    a.noise_profile_db.fill(8.0f);
    a.attack_ms = 30.0f;
    a.release_ms = 120.0f;
    a.knee_db = 12.0f;
    a.ratio = 3.0f;
    ParameterSet b = a;
    b.noise_profile_db.fill(16.0f);
    for (int i = 0; i < 27; i += 3)
        b.noise_profile_db[static_cast<std::size_t>(i)] = 2.0f;
    b.output_gain_db = 3.0f;
    b.threshold_db = -2.0f;

    // The two configurations are 44100 Hz with a history of 3 and 48000 Hz with no history, which
    // is the no-look-ahead path.
    for (const auto& [rate, history] : {std::pair<int, int>{44100, 3}, {48000, 0}})
    {
        SCOPED_TRACE(rate);
        SpectralProcessor engine(rate, history);
        ReferenceEngine reference(rate, history);
        engine.add_parameters(0, a);
        // The second set starts at hop 12 of the 24, so interpolation and the switch between sets
        // are both compared.
        engine.add_parameters(256 * 12, b);
        // The reference reads the engine's own stored schedule, so both interpolate from identical
        // entries.
        reference.schedule = engine.parameters;

        // Noise with a slow amplitude swing, so that bands cross their thresholds.
        std::vector<float> input = test::white_noise(256 * 24, 0.6f, 21u);
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] *= 0.55f + 0.45f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0021));

        SpectralProcessor::Vector hop(256), out;
        float max_diff = 0.0f;
        float max_out = 0.0f;
        float max_change = 0.0f; // against the input delayed by the latency: the expander must act
        // The output lags the input by this many samples, so input[j - latency] is what an
        // unprocessed output would hold.
        const std::size_t latency = static_cast<std::size_t>(SpectralProcessor::latency(history));
        for (std::size_t h = 0; h < input.size() / 256; ++h)
        {
            for (int i = 0; i < 256; ++i)
                hop[i] = input[h * 256 + static_cast<std::size_t>(i)];
            engine.process_streaming(hop, out);
            const std::vector<float> expected = reference.hop(hop.data());
            for (int i = 0; i < 256; ++i)
            {
                max_diff = std::max(max_diff, std::abs(out[i] - expected[static_cast<std::size_t>(i)]));
                max_out = std::max(max_out, std::abs(expected[static_cast<std::size_t>(i)]));
                const std::size_t j = h * 256 + static_cast<std::size_t>(i);
                if (j >= latency)
                    max_change = std::max(max_change, std::abs(out[i] - input[j - latency]));
            }
        }
        EXPECT_GT(max_out, 0.05f);
        EXPECT_GT(max_change, 0.05f);
        // The two implementations must agree to within 1e-5, while the output and the processing
        // effect stay clearly nonzero.
        EXPECT_LT(max_diff, 1e-5f);
    }
}

} // namespace
} // namespace nelvaro
