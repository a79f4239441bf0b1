/*
 * Builds the fallback parameter set and a controller that returns it without reading the audio;
 * only the noise profile and threshold change, following the input gain and the threshold offset.
 */
#include "core/controller.h"

namespace nelvaro {

ParameterSet default_parameter_set()
{
    ParameterSet p;
    p.noise_profile_db.fill(-60.0f);
    p.attack_ms = 1000.0f;
    p.release_ms = 20.0f;
    p.knee_db = 32.0f;
    p.threshold_db = 0.0f;
    p.ratio = 10.0f;
    p.output_gain_db = 0.0f;
    return p;
}

ParameterSet DefaultController::predict(const float*, int, float input_gain_db)
{
    ParameterSet result = defaults;
    // Subtracting the gain puts the profile at the level of the samples. With a 6 dB gain, each
    // band goes from -60 to -66 dB.
    for (float& level : result.noise_profile_db)
        level -= input_gain_db;
    result.threshold_db = defaults.threshold_db + threshold_offset_db;
    return result;
}

std::unique_ptr<IController> make_default_controller()
{
    return std::make_unique<DefaultController>();
}

} // namespace nelvaro
