#pragma once

#include "app/look_and_feel/pill_button_look_and_feel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The orange strip across the bottom of the window after a crash: the
    message "Nelvaro crashed last time.", a "Send report" button and a small
    close button marked with an X. It only draws and lays out; what its two
    buttons do is given by its host through onSendReport and onDismiss, which
    may destroy the banner (each button calls its callback as its last step). */
class CrashBannerComponent : public juce::Component
{
public:
    CrashBannerComponent();
    ~CrashBannerComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    std::function<void()> onSendReport;
    std::function<void()> onDismiss;

    juce::TextButton sendReportButton;
    juce::TextButton dismissButton;

private:
    PillButtonLookAndFeel pillLookAndFeel;
    juce::Font bannerFont;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrashBannerComponent)
};
