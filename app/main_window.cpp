#include "app/main_window.h"

#include "app/main_component.h"
#include "core/diagnostics.h"

MainWindow::MainWindow (const juce::String& name, bool addToDesktop)
    : juce::DocumentWindow (name, juce::Colour (0xff242628), juce::DocumentWindow::allButtons, addToDesktop)
{
}

MainWindow::~MainWindow() = default;

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void MainWindow::focusGained (FocusChangeType)
{
    if (mainComponent == nullptr || ! mainComponent->isShowing())
        return;

    // Only a child of the content that takes the keys itself (the results
    // screen) gets the focus; no button gets it from here (see
    // createKeyboardFocusTraverser).
    for (int i = mainComponent->getNumChildComponents(); --i >= 0;)
    {
        auto* child = mainComponent->getChildComponent (i);

        if (child->getWantsKeyboardFocus() && child->isShowing())
        {
            child->grabKeyboardFocus();
            return;
        }
    }
}

std::unique_ptr<juce::ComponentTraverser> MainWindow::createKeyboardFocusTraverser()
{
    // Tab and Shift+Tab move between the controls as usual; only the control
    // that a grab would fall back on is none.
    struct NoDefaultControl : public juce::KeyboardFocusTraverser
    {
        juce::Component* getDefaultComponent (juce::Component*) override { return nullptr; }
    };

    return std::make_unique<NoDefaultControl>();
}

void MainWindow::openFile (const juce::File& file)
{
    if (mainComponent == nullptr)
        return;

    nelvaro::log_diagnostic ("Opening file: " + file.getFullPathName().toStdString());
    mainComponent->onFileDrop (file);
}

juce::BorderSize<int> MainWindow::getBorderThickness()
{
    return {};
}

juce::BorderSize<int> MainWindow::getContentComponentBorder()
{
    return {};
}
