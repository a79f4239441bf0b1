// The About and update dialogs off screen: they cover their parent modally,
// close on Escape, on presses outside the panel and through their buttons,
// lay out their buttons per case, and draw within their panel.
#include "app/components/about_component.h"
#include "app/components/update_dialog_component.h"
#include "app/embedded_resources.h"
#include "app/maker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
constexpr int parentWidth = 1055, parentHeight = 770;

// One dialog variant: panelHeight is the panel height the tests expect, and make builds the dialog
// with the given callback already stored in its onClose.
struct DialogKind
{
    const char* name;
    float panelHeight;
    std::function<std::unique_ptr<juce::Component> (std::function<void()> onClose)> make;
};

// Order matters: later tests use kinds[0] as the About dialog, kinds[1] as "update available" and
// kinds[2] as "up to date".
const DialogKind kinds[] = {
    { "about", 280.0f,
      [] (std::function<void()> onClose) {
          auto d = std::make_unique<AboutComponent>();
          d->onClose = std::move (onClose);
          return std::unique_ptr<juce::Component> (std::move (d));
      } },
    { "update available", 238.0f,
      [] (std::function<void()> onClose) {
          // The test for the two outcomes expects this true case to show Download and Later, and
          // the false case to show OK alone.
          auto d =
              std::make_unique<UpdateDialogComponent> ("Update available", "A new version (1.2.0) is available.", true);
          d->onClose = std::move (onClose);
          return std::unique_ptr<juce::Component> (std::move (d));
      } },
    { "up to date", 192.0f,
      [] (std::function<void()> onClose) {
          auto d = std::make_unique<UpdateDialogComponent> ("Up to date", "You're running the latest version.", false);
          d->onClose = std::move (onClose);
          return std::unique_ptr<juce::Component> (std::move (d));
      } },
};

// Builds a left-button press at (x, y) in c's own coordinates, with c as both the event and the
// originating component. Passing it straight to mouseDown skips hit testing and lets the dialog
// decide where the press landed.
juce::MouseEvent pressAt (juce::Component& c, float x, float y)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { x, y },
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, { x, y }, now, 1, false);
}

// Runs the message loop for a while, so that messages posted while a dialog was shown or destroyed
// are delivered before the modal count is checked.
void pumpMessages (int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Searches direct children only and returns the first TextButton with that exact text. It returns
// nullptr when there is none, which the tests use to show that a button is absent.
juce::TextButton* findButton (juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == text)
            return b;

    return nullptr;
}

// A dialog shown in a parent of the main window's size; onClose counts and,
// when destroyOnClose is set, removes and destroys the dialog as its owner does.
struct Shown
{
    // The callback captures this, so a Shown must stay where it was built while its dialog lives.
    // The dialog gets the parent's full bounds, which centres the panel at (527.5, 385).
    explicit Shown (const DialogKind& kind, bool destroyOnClose = false)
    {
        parent.setSize (parentWidth, parentHeight);
        dialog = kind.make ([this, destroyOnClose] {
            ++closeRequests;
            // With destroyOnClose the dialog is removed and deleted inside its own close request.
            // The tests check that the dialog survives returning from that call.
            if (destroyOnClose)
            {
                parent.removeChildComponent (dialog.get());
                dialog.reset();
            }
        });
        parent.addAndMakeVisible (*dialog);
        dialog->setBounds (parent.getLocalBounds());
    }

    // Deletes the dialog explicitly and pumps messages, so its modal state is cleared before the
    // next case builds another one.
    ~Shown()
    {
        dialog.reset();
        pumpMessages (10);
    }

    juce::Component parent;
    std::unique_ptr<juce::Component> dialog;
    int closeRequests = 0;
};
} // namespace

// Each kind must be the current modal component while its Shown is in scope, and be non-opaque
// because its backdrop is translucent. After the scope ends and messages are pumped, no modal
// component may remain.
TEST (Dialogs, AreModalOnlyWhileShown)
{
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.name);
        {
            Shown shown (kind);
            EXPECT_TRUE (shown.dialog->isCurrentlyModal (false));
            EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), shown.dialog.get());
            EXPECT_FALSE (shown.dialog->isOpaque());
        }
        pumpMessages();
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    }
}

TEST (Dialogs, EscapeClosesAndCtrlQOrAltF4AreTakenWhileOtherKeysPassOn)
{
    using K = juce::KeyPress;
    using M = juce::ModifierKeys;

    // Only an unmodified Escape closes the dialog. Ctrl+Q in either letter case and Alt+F4 are
    // consumed without closing; every other key returns false so it can reach the parent.
    const struct
    {
        const char* name;
        K key;
        bool handled;
        int closes;
    } cases[] = {
        { "Escape", K (K::escapeKey), true, 1 },
        { "Shift+Escape", K (K::escapeKey, M::shiftModifier, 0), false, 0 },
        { "Ctrl+Escape", K (K::escapeKey, M::ctrlModifier, 0), false, 0 },
        { "Alt+Escape", K (K::escapeKey, M::altModifier, 0), false, 0 },
        { "Ctrl+Q", K ('q', M::ctrlModifier, 0), true, 0 },
        { "Ctrl+Q upper", K ('Q', M::ctrlModifier, 0), true, 0 },
        { "Alt+F4", K (K::F4Key, M::altModifier, 0), true, 0 },
        { "Ctrl+Shift+Q", K ('q', M::ctrlModifier | M::shiftModifier, 0), false, 0 },
        { "Q", K ('q'), false, 0 },
        { "F4", K (K::F4Key), false, 0 },
        { "Return", K (K::returnKey), false, 0 },
    };

    for (const auto& kind : kinds)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (kind.name) + ", " + c.name);
            // A fresh Shown for each pair, so closeRequests starts at zero for every case.
            Shown shown (kind);
            EXPECT_EQ (shown.dialog->keyPressed (c.key), c.handled);
            EXPECT_EQ (shown.closeRequests, c.closes);
        }
}

TEST (Dialogs, PressOutsideThePanelCloses)
{
    // The parent is 1,055 x 770: the panel's left edge is at 327.5, its right
    // edge at 727.5; its top and bottom lie panelHeight / 2 from 385.
    for (const auto& kind : kinds)
    {
        // For About (280): top 245, bottom 525. For "update available" (238): 266 to 504. For "up
        // to date" (192): 289 to 481.
        const float top = 385.0f - kind.panelHeight / 2.0f, bottom = 385.0f + kind.panelHeight / 2.0f;

        // Each edge is probed one pixel on each side. The left and top edges count as inside,
        // while a press exactly at bottom or at 728 closes the dialog.
        const struct
        {
            float x, y;
            bool closes;
        } presses[] = {
            { 327.0f, 385.0f, true },
            { 328.0f, 385.0f, false }, // left edge
            { 727.0f, 385.0f, false },
            { 728.0f, 385.0f, true }, // right edge
            { 527.0f, top - 1.0f, true },
            { 527.0f, top, false }, // top edge
            { 527.0f, bottom - 1.0f, false },
            { 527.0f, bottom, true }, // bottom edge
            { 5.0f, 5.0f, true },
            { 1050.0f, 765.0f, true },      // far corners
            { 360.0f, top + 10.0f, false }, // inside, away from the buttons
        };

        for (const auto& p : presses)
        {
            SCOPED_TRACE (std::string (kind.name) + " at " + std::to_string (p.x) + ", " + std::to_string (p.y));
            Shown shown (kind);
            shown.dialog->mouseDown (pressAt (*shown.dialog, p.x, p.y));
            EXPECT_EQ (shown.closeRequests, p.closes ? 1 : 0);
        }
    }
}

// Escape must still report the key as handled after the dialog deleted itself. An outside press
// must leave the parent with no children.
TEST (Dialogs, MayBeDestroyedInsideTheirOwnCloseRequest)
{
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.name);
        {
            Shown byKey (kind, true);
            EXPECT_TRUE (byKey.dialog->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
            EXPECT_EQ (byKey.dialog, nullptr);
        }
        {
            Shown byPress (kind, true);
            byPress.dialog->mouseDown (pressAt (*byPress.dialog, 2.0f, 2.0f));
            EXPECT_EQ (byPress.dialog, nullptr);
            EXPECT_EQ (byPress.parent.getNumChildComponents(), 0);
        }
        pumpMessages();
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    }
}

TEST (AboutDialog, CloseButtonAndLinkToTheMakersSite)
{
    Shown shown (kinds[0], true);
    auto* close = findButton (*shown.dialog, "Close");
    ASSERT_NE (close, nullptr);
    // The Close button is 112 x 46, centred on x 527, and sits 210 below the About panel's top at
    // 245.
    EXPECT_EQ (close->getBounds(), juce::Rectangle<int> (527 - 56, 245 + 210, 112, 46));
    EXPECT_EQ (close->findColour (juce::TextButton::buttonColourId), juce::Colour (0x33ffffff));

    juce::HyperlinkButton* link = nullptr;
    for (auto* child : shown.dialog->getChildren())
        if (auto* h = dynamic_cast<juce::HyperlinkButton*> (child))
            link = h;

    ASSERT_NE (link, nullptr);
    EXPECT_EQ (link->getURL().toString (false), juce::String (makerWebSite));
    EXPECT_EQ (link->getButtonText(), juce::String (makerWebSiteName));
    EXPECT_EQ (link->getBounds(), juce::Rectangle<int> (527 - 30, 245 + 160, 60, 24));
    EXPECT_EQ (link->findColour (juce::HyperlinkButton::textColourId), juce::Colour (0xffff2055));

    // The link's text fits its 60 pixels.
    const auto linkFont = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::regular), 15.0f);
    // The link text is measured with the embedded regular face at 15 points and must leave at
    // least two pixels spare in the 60-pixel button.
    EXPECT_LE (linkFont.getStringWidthFloat (link->getButtonText()), 58.0f);

    // Clicking Close with destroyOnClose both counts one close request and deletes the dialog.
    close->onClick();
    EXPECT_EQ (shown.closeRequests, 1);
    EXPECT_EQ (shown.dialog, nullptr);
}

TEST (UpdateDialog, ButtonsPerOutcome)
{
    {
        int downloads = 0;
        Shown shown (kinds[1], true);
        // The static_cast relies on kinds[1]'s make building an UpdateDialogComponent.
        auto* dialog = static_cast<UpdateDialogComponent*> (shown.dialog.get());
        dialog->onDownload = [&downloads] { ++downloads; };
        EXPECT_EQ (dialog->getTitle(), "Update available");
        EXPECT_EQ (dialog->getDescription(), "A new version (1.2.0) is available.");

        auto* download = findButton (*dialog, "Download");
        auto* later = findButton (*dialog, "Later");
        ASSERT_NE (download, nullptr);
        ASSERT_NE (later, nullptr);
        EXPECT_EQ (findButton (*dialog, "OK"), nullptr);
        EXPECT_TRUE (download->isVisible());
        // Panel top at 385 - 119: "Download" (accent, 128 wide) above "Later" (112 wide).
        EXPECT_EQ (download->getBounds(), juce::Rectangle<int> (527 - 64, 266 + 108, 128, 46));
        EXPECT_EQ (later->getBounds(), juce::Rectangle<int> (527 - 56, 266 + 170, 112, 46));
        EXPECT_EQ (download->findColour (juce::TextButton::buttonColourId), juce::Colour (0xffff2055));
        EXPECT_EQ (later->findColour (juce::TextButton::buttonColourId), juce::Colour (0x33ffffff));

        // Download only calls onDownload and does not request a close. Later requests one.
        download->onClick();
        EXPECT_EQ (downloads, 1);
        EXPECT_EQ (shown.closeRequests, 0);
        later->onClick();
        EXPECT_EQ (shown.closeRequests, 1);
    }
    {
        Shown shown (kinds[2], true);
        auto& dialog = *shown.dialog;
        auto* ok = findButton (dialog, "OK");
        ASSERT_NE (ok, nullptr);
        EXPECT_EQ (findButton (dialog, "Later"), nullptr);
        EXPECT_EQ (findButton (dialog, "Download"), nullptr); // never added
        // The "up to date" panel top is 385 - 96 = 289, and OK sits 120 below it.
        EXPECT_EQ (ok->getBounds(), juce::Rectangle<int> (527 - 56, 289 + 120, 112, 46));
        ok->onClick();
        EXPECT_EQ (shown.closeRequests, 1);
    }
}

TEST (Dialogs, DrawDarkenedBackdropAndPanel)
{
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.name);
        Shown shown (kind);
        // Only the dialog is drawn, with no parent behind it, so the backdrop appears as its own
        // black at alpha 0xaa over transparent pixels.
        const auto image = shown.dialog->createComponentSnapshot (shown.dialog->getLocalBounds(), false, 1.0f);
        // Truncation changes nothing here, because all three tops (245, 266, 289) are whole
        // numbers.
        const int top = (int) (385.0f - kind.panelHeight / 2.0f);

        // Outside the panel and its shadow: black at alpha 0xaa over nothing.
        EXPECT_EQ (image.getPixelAt (5, 5), juce::Colour (0xaa000000));
        EXPECT_EQ (image.getPixelAt (1050, 765), juce::Colour (0xaa000000));
        // Inside the panel, away from text and buttons.
        EXPECT_EQ (image.getPixelAt (340, top + 14), juce::Colour (0xff1c1e20));
        EXPECT_EQ (image.getPixelAt (714, top + (int) kind.panelHeight - 14), juce::Colour (0xff1c1e20));
        // The rounded corner leaves the panel's very corner to the backdrop and its shadow.
        EXPECT_NE (image.getPixelAt (328, top), juce::Colour (0xff1c1e20));

        // The title band holds light text.
        bool lightTitle = false;
        // Scans the band from 28 to 68 below the panel top for any pixel brighter than 0.8. Both
        // loops stop at the first one found.
        for (int x = 330; x < 725 && ! lightTitle; ++x)
            for (int y = top + 28; y < top + 68 && ! lightTitle; ++y)
                lightTitle = image.getPixelAt (x, y).getBrightness() > 0.8f;
        EXPECT_TRUE (lightTitle);
    }
}

TEST (UpdateDialog, LongMessageEndsWithinItsBand)
{
    // A version string of 200 nines makes the message far wider than the panel, so it has to be
    // shortened or wrapped to fit.
    const juce::String longVersion = juce::String::repeatedString ("9", 200);
    UpdateDialogComponent dialog ("Update available", "A new version (" + longVersion + ") is available.", true);
    dialog.setSize (parentWidth, parentHeight);
    const auto image = dialog.createComponentSnapshot (dialog.getLocalBounds(), false, 1.0f);
    // The top of the 238-high "update available" panel.
    const int top = 385 - 119;

    int leftmost = parentWidth, rightmost = -1;
    // Rows 72 to 92 below the top hold the message. Columns 329 to 725 skip the antialiased edges
    // at 327.5 and 727.5, and any pixel differing from the panel colour counts as drawn.
    for (int y = top + 72; y < top + 92; ++y)
        for (int x = 329; x <= 725; ++x) // inside the panel's antialiased edges
            if (image.getPixelAt (x, y) != juce::Colour (0xff1c1e20))
            {
                leftmost = std::min (leftmost, x);
                rightmost = std::max (rightmost, x);
            }

    ASSERT_GE (rightmost, 0) << "no message drawn";
    // The message must stay within the 360-pixel band that starts 20 pixels inside the panel (x
    // 347 up to 707). It must also reach past x 647, showing that it fills the band rather than
    // being cut short.
    EXPECT_GE (leftmost, 327 + 20);
    EXPECT_LT (rightmost, 327 + 20 + 360 + 1);
    EXPECT_GT (rightmost, 327 + 20 + 300); // it does fill the band
}
