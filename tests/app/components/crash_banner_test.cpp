// The crash banner off screen: its layout at the window's start width, its
// colours and X, and the two callbacks its buttons call.
#include "app/components/crash_banner_component.h"

#include <gtest/gtest.h>

TEST (CrashBanner, LaysOutMessageAndButtonsFromTheRightEdge)
{
    CrashBannerComponent banner;
    banner.setSize (1055, 36);

    EXPECT_EQ (banner.sendReportButton.getBounds(), juce::Rectangle<int> (903, 4, 104, 28));
    EXPECT_EQ (banner.dismissButton.getBounds(), juce::Rectangle<int> (1015, 4, 28, 28));
    EXPECT_EQ (banner.sendReportButton.getButtonText(), "Send report");
    EXPECT_EQ (banner.dismissButton.getButtonText(), "");

    banner.setSize (1600, 40);
    EXPECT_EQ (banner.sendReportButton.getBounds(), juce::Rectangle<int> (1448, 6, 104, 28));
    EXPECT_EQ (banner.dismissButton.getBounds(), juce::Rectangle<int> (1560, 6, 28, 28));
}

TEST (CrashBanner, IsOrangeWithDarkTextAndAnXOverTheCloseButton)
{
    CrashBannerComponent banner;
    banner.setSize (1055, 36);
    const auto image = banner.createComponentSnapshot (banner.getLocalBounds(), true, 1.0f);

    const juce::Colour orange (0xffff8c00), dark (0xff242628);
    EXPECT_EQ (image.getPixelAt (2, 2), orange);
    EXPECT_EQ (image.getPixelAt (860, 18), orange); // between the message box and the button
    EXPECT_EQ (image.getPixelAt (1050, 18), orange);

    // The message: dark text from x 24 on, nothing dark left of it.
    int darkInMessage = 0, darkBeforeIt = 0;
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 400; ++x)
            if (image.getPixelAt (x, y).getBrightness() < 0.4f)
                ++(x < 24 ? darkBeforeIt : darkInMessage);
    EXPECT_GT (darkInMessage, 100);
    EXPECT_EQ (darkBeforeIt, 0);

    // The send-report pill darkens the orange 4 pixels inside its button.
    const auto pill = image.getPixelAt (903 + 10, 4 + 4 + 2);
    const auto shaded = orange.overlaidWith (juce::Colour (0x33000000));
    EXPECT_NEAR (pill.getRed(), shaded.getRed(), 1) << pill.toDisplayString (true);
    EXPECT_NEAR (pill.getGreen(), shaded.getGreen(), 1) << pill.toDisplayString (true);
    EXPECT_NEAR (pill.getBlue(), shaded.getBlue(), 1) << pill.toDisplayString (true);
    EXPECT_EQ (image.getPixelAt (903 + 10, 5), orange); // above the pill

    // The X: an 8 x 8 cross in the middle of the 28 x 28 button, 2 pixels thick.
    const auto isDark = [&] (int x, int y) { return image.getPixelAt (x, y).getBrightness() < 0.45f; };
    for (const auto& [x, y] : { std::pair { 1025, 14 }, { 1029, 18 }, { 1032, 21 }, { 1032, 14 }, { 1025, 21 } })
        EXPECT_TRUE (isDark (x, y)) << x << ", " << y;
    for (const auto& [x, y] : { std::pair { 1029, 14 }, { 1022, 18 }, { 1036, 18 }, { 1029, 24 }, { 1017, 6 } })
        EXPECT_FALSE (isDark (x, y)) << x << ", " << y;
}

TEST (CrashBanner, ButtonsCallTheirCallbacksWhenSet)
{
    CrashBannerComponent banner;
    banner.setSize (1055, 36);

    // Unset callbacks: a click does nothing.
    banner.sendReportButton.onClick();
    banner.dismissButton.onClick();

    int sent = 0, dismissed = 0;
    banner.onSendReport = [&] { ++sent; };
    banner.onDismiss = [&] { ++dismissed; };

    banner.sendReportButton.onClick();
    EXPECT_EQ (sent, 1);
    EXPECT_EQ (dismissed, 0);
    banner.dismissButton.onClick();
    EXPECT_EQ (dismissed, 1);
}

TEST (CrashBanner, ACallbackMayDestroyTheBanner)
{
    auto banner = std::make_unique<CrashBannerComponent>();
    banner->setSize (1055, 36);
    banner->onDismiss = [&] { banner.reset(); };

    banner->dismissButton.onClick();
    EXPECT_EQ (banner, nullptr);
}
