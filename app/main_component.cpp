#include "app/main_component.h"

#include "platform/window_frame.h"

MainComponent::MainComponent()
{
    setOpaque (true);
    setSize (1055, 770);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff242628));

    if (lastFile != juce::File())
    {
        g.setColour (juce::Colour (0xfff8f6f4));
        g.setFont (20.0f);
        g.drawFittedText (lastFile.getFileName(), getLocalBounds().reduced (40), juce::Justification::centred, 2);
    }
}

void MainComponent::resized()
{
}

void MainComponent::mouseDown (const juce::MouseEvent& e)
{
    if (e.y < titleStripHeight)
        beginWindowMove (*this, e);
}

void MainComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.y < titleStripHeight)
        toggleMaximise (*this);
}

void MainComponent::onFileDrop (const juce::File& file)
{
    lastFile = file;
    repaint();
}
