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
    if (mainComponent != nullptr && mainComponent->isShowing())
        mainComponent->grabKeyboardFocus();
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
