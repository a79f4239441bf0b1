/*
 * Implements the helpers that the About and update dialogs call from their own overrides, so both
 * share geometry, painting, modality and key and mouse handling. Every close path ends in request,
 * which calls a copy of the callback.
 */
#include "app/components/dialog_overlay.h"

#include "app/look_and_feel/palette.h"

namespace dialog_overlay
{
void request (const std::function<void()>& callback)
{
    // The owner may destroy the dialog, and with it the callback, inside the
    // call: run a copy.
    if (callback)
    {
        const auto copy = callback;
        copy();
    }
}

juce::Rectangle<float> panelBounds (const juce::Component& dialog, float panelHeight)
{
    const float cx = (float) dialog.getWidth() / 2.0f;
    const float cy = (float) dialog.getHeight() / 2.0f;
    // For a 1000 by 700 dialog and a height of 280, the panel spans x 300 to 700 and y 210 to 490.
    return { cx - 200.0f, cy - panelHeight / 2.0f, 400.0f, panelHeight };
}

void paintBackdrop (juce::Graphics& g, const juce::Component& dialog, juce::Rectangle<float> panel)
{
    g.setColour (juce::Colour (0xaa000000));
    g.fillRect (0, 0, dialog.getWidth(), dialog.getHeight());

    // The shadow takes integer bounds and is drawn before the panel, so the panel covers its inner
    // part.
    juce::DropShadow (juce::Colour (0x60000000), 24, { 0, 4 }).drawForRectangle (g, panel.toNearestInt());

    g.setColour (palette::dialogPanel);
    g.fillRoundedRectangle (panel, 16.0f);
}

void becomeModalWhenAdded (juce::Component& dialog)
{
    // The check stops a repeated hierarchy change from entering again while this dialog is already
    // modal. The arguments take no focus, give no callback and ask for no deletion on dismissal.
    if (dialog.getParentComponent() != nullptr && juce::Component::getCurrentlyModalComponent() != &dialog)
        dialog.enterModalState (false, nullptr, false);
}

void leaveModalState (juce::Component& dialog)
{
    if (dialog.isCurrentlyModal (false))
        dialog.exitModalState (0);
}

bool handleKey (const juce::KeyPress& key, const std::function<void()>& onClose)
{
    // Held mouse buttons are dropped, so they cannot spoil the exact modifier matches below.
    const auto modifiers = key.getModifiers().withoutMouseButtons();
    const auto code = key.getKeyCode();

    if (code == juce::KeyPress::escapeKey
        && ! (modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown()))
    {
        request (onClose);
        return true;
    }

    const bool ctrlQ =
        (code == 'q' || code == 'Q') && modifiers == juce::ModifierKeys (juce::ModifierKeys::ctrlModifier);
    const bool altF4 =
        code == juce::KeyPress::F4Key && modifiers == juce::ModifierKeys (juce::ModifierKeys::altModifier);

    if (ctrlQ || altF4)
    {
        // The key counts as handled even when no application instance exists.
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();

        return true;
    }

    return false;
}

void handlePress (const juce::MouseEvent& e, juce::Rectangle<float> panel, const std::function<void()>& onClose)
{
    if (! panel.contains (e.position))
        request (onClose);
}
} // namespace dialog_overlay
