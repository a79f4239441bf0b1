#pragma once

#include "app/look_and_feel/pill_button_look_and_feel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The About box: a modal overlay that darkens its whole parent and shows a
    centred 400 x 280 panel with the product name, the version, the build date,
    the maker's company line, a link to the maker's web site and a "Close"
    button.

    Escape, a press outside the panel and "Close" call onClose; the owner then
    removes and destroys the dialog (possibly inside that call). The dialog
    never hides or destroys itself. Ctrl+Q and Alt+F4 quit the application
    while it is shown. */
class AboutComponent : public juce::Component, private juce::Timer
{
public:
    AboutComponent();
    ~AboutComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;

    /** The close request; empty until the owner sets it. */
    std::function<void()> onClose;

private:
    /** The framework's hyperlink button, but the page goes to the browser as
        every other URL does (openUrlInDefaultHandler): the browser's output
        never reaches this application's standard output and its launcher is
        reaped when it ends. */
    class LinkButton : public juce::HyperlinkButton
    {
    public:
        using juce::HyperlinkButton::HyperlinkButton;

    protected:
        void clicked() override;
    };

    void timerCallback() override;
    juce::Rectangle<float> panel() const;

    juce::Font titleFont, versionFont, builtFont;
    juce::TextButton closeButton;
    LinkButton linkButton;
    PillButtonLookAndFeel buttonLookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutComponent)
};
