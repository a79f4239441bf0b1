#pragma once

#include "app/look_and_feel/pill_button_look_and_feel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Shows the outcome of an update check that the user asked for: a modal
    overlay that darkens its whole parent and shows a centred panel with a
    title, one line of message and either "Download" above "Later" (a newer
    version can be downloaded; panel 400 x 238) or one "OK" button (panel
    400 x 192).

    "Download" calls onDownload; "Later", "OK", Escape and a press outside the
    panel call onClose. The owner removes and destroys the dialog, possibly
    inside those calls; the dialog never hides or destroys itself. Ctrl+Q and
    Alt+F4 quit the application while it is shown. Its accessible title and
    description (getTitle, getDescription) are the title and the message. */
class UpdateDialogComponent : public juce::Component, private juce::Timer
{
public:
    UpdateDialogComponent (const juce::String& title, const juce::String& message, bool updateAvailable);
    ~UpdateDialogComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;

    /** Called by "Download"; empty until the owner sets it. */
    std::function<void()> onDownload;
    /** The close request; empty until the owner sets it. */
    std::function<void()> onClose;

private:
    void timerCallback() override;
    juce::Rectangle<float> panel() const;
    float panelHeight() const;

    juce::String title;
    juce::String message;
    bool updateAvailable;
    juce::Font titleFont, messageFont;
    juce::TextButton downloadButton;
    juce::TextButton laterButton;
    PillButtonLookAndFeel downloadLookAndFeel;
    PillButtonLookAndFeel laterLookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateDialogComponent)
};
