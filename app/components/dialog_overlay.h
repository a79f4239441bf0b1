#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// What the About and update dialogs share. Each is an overlay that covers its
// whole parent (the main component), darkens it, draws a centred dark panel
// 400 pixels wide, is modal while it has a parent, asks its owner to close it
// on Escape and on a press outside the panel, and lets Ctrl+Q and Alt+F4 quit
// the application.
namespace dialog_overlay
{
/** Calls the owner's callback, if it is set, through a copy: the owner may
    destroy the dialog (and the callback with it) inside the call. */
void request (const std::function<void()>& callback);

/** The panel: 400 x panelHeight, centred in the dialog. */
juce::Rectangle<float> panelBounds (const juce::Component& dialog, float panelHeight);

/** Darkens the whole dialog, then draws the panel's drop shadow and the panel. */
void paintBackdrop (juce::Graphics& g, const juce::Component& dialog, juce::Rectangle<float> panel);

/** Makes the dialog modal (without taking the keyboard focus) once it has a
    parent, unless it is already the current modal component. For
    parentHierarchyChanged. */
void becomeModalWhenAdded (juce::Component& dialog);

/** Leaves the modal state, if the dialog is in it. For the destructor. */
void leaveModalState (juce::Component& dialog);

/** Escape without Shift, Ctrl or Alt calls onClose (when set); Ctrl+Q and
    Alt+F4 ask the running application to quit. Returns whether the key was
    handled; any other key is not. onClose may destroy the dialog. */
bool handleKey (const juce::KeyPress& key, const std::function<void()>& onClose);

/** Calls onClose (when set) for a press outside the panel. */
void handlePress (const juce::MouseEvent& e, juce::Rectangle<float> panel, const std::function<void()>& onClose);
} // namespace dialog_overlay
