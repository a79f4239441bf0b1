#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The window's own caption buttons, in the title bar's top right corner:
    minimise, maximise or restore, and close, side by side in equal thirds
    (the close button takes what is left), drawn as flat system-style
    buttons. A hovered button is lit (the close button red with a white
    cross), a pressed one lit more; a click acts only when the mouse button is
    released over the button it went down on. The middle button shows the
    restore glyph while the window is maximised. */
class CaptionButtonsComponent : public juce::Component
{
public:
    /** One caption button; kind 0 minimise, 1 maximise or restore, 2 close. */
    class CaptionBtn : public juce::Component
    {
    public:
        explicit CaptionBtn (int kind);
        ~CaptionBtn() override;

        void mouseEnter (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void mouseDown (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

        /** paint, with the window's maximised state given instead of read
            from the window. */
        void paintFor (juce::Graphics&, bool windowMaximised);

        int kind = 0;
        std::function<void()> onClick;
        bool isHovered = false;
        bool isPressed = false;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CaptionBtn)
    };

    CaptionButtonsComponent();
    ~CaptionButtonsComponent() override;

    void resized() override;

    CaptionBtn minimiseButton { 0 };
    CaptionBtn maximiseButton { 1 };
    CaptionBtn closeButton { 2 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CaptionButtonsComponent)
};
