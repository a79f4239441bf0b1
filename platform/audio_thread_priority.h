#pragma once

/** Raises the scheduling of the threads of this process that feed the audio
    device, where the system allows it: the framework's ALSA thread
    ("JUCE ALSA") and the ALSA PulseAudio plug-in's stream thread
    ("threaded-ml"). They get real-time round-robin scheduling at priority
    10; where that is refused, a nice value of -10; where that is refused
    too, nothing changes. A thread already raised is left as it is.

    On a machine whose processors are all busy, these threads otherwise
    wait behind the busy processes until the device's buffer runs dry, and
    the sound drops out.

    Returns how many such threads now run raised (0 when none exists yet or
    nothing is allowed). Any thread; it reads /proc/self/task. */
int raiseAudioThreadPriority();
