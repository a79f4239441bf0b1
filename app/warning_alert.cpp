#include "app/warning_alert.h"

namespace
{
std::function<void (const juce::String&, const juce::String&)>& presenter()
{
    static std::function<void (const juce::String&, const juce::String&)> replacement;
    return replacement;
}
} // namespace

void showWarningAlert (const juce::String& title, const juce::String& message)
{
    if (presenter())
    {
        presenter() (title, message);
        return;
    }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (title)
                                      .withMessage (message)
                                      .withButton ("OK"),
                                  nullptr);
}

void setWarningAlertPresenter (std::function<void (const juce::String& title, const juce::String& message)> replacement)
{
    presenter() = std::move (replacement);
}
