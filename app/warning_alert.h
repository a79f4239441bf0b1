#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Shows a warning alert with the title, the message and one "OK" button,
    without waiting for it: the framework's own alert window, drawn with the
    application's default look-and-feel, on the display of the active window
    (fitWarningMessage). */
void showWarningAlert (const juce::String& title, const juce::String& message);

/** Replaces what showWarningAlert does, for tests that run without a screen;
    an empty function brings the alert window back. The replacement gets the
    message as given. Message thread only. */
void setWarningAlertPresenter (std::function<void (const juce::String& title, const juce::String& message)> presenter);

/** The message laid out for the framework's alert box on a display of that
    area, so that all of it shows inside the box and the box inside the
    display. The box grows with its text up to 0.7 of the display's width and
    draws the text beside its icon; it breaks lines only at spaces, so a long
    path ran on past the box's edge, cut off. Here a run without spaces that
    is wider than the box can show is broken into lines (after a "/" where it
    can be), lines are broken at spaces too when the box would otherwise let
    them run past its edge, and a run that would make the box taller than the
    display keeps its start and its end around a line "...". A message that
    fits is returned as it is. */
juce::String fitWarningMessage (const juce::String& title, const juce::String& message, juce::Rectangle<int> display);
