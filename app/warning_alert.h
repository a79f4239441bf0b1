#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Shows a warning alert with the title, the message and one "OK" button,
    without waiting for it: the framework's own alert window, drawn with the
    application's default look-and-feel. */
void showWarningAlert (const juce::String& title, const juce::String& message);

/** Replaces what showWarningAlert does, for tests that run without a screen;
    an empty function brings the alert window back. Message thread only. */
void setWarningAlertPresenter (std::function<void (const juce::String& title, const juce::String& message)> presenter);
