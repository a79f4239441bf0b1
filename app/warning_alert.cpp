#include "app/warning_alert.h"

#include <cmath>
#include <map>
#include <vector>

namespace
{
std::function<void (const juce::String&, const juce::String&)>& presenter()
{
    static std::function<void (const juce::String&, const juce::String&)> replacement;
    return replacement;
}

// Widths of characters in one font, measured once each.
class CharacterWidths
{
public:
    explicit CharacterWidths (const juce::Font& f) : font (f) {}

    float of (juce::juce_wchar c)
    {
        const auto found = widths.find (c);
        if (found != widths.end())
            return found->second;
        return widths[c] = font.getStringWidthFloat (juce::String::charToString (c));
    }

    float of (const juce::String& text)
    {
        float width = 0.0f;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            width += of (p.getAndAdvance());
        return width;
    }

private:
    juce::Font font;
    std::map<juce::juce_wchar, float> widths;
};

// A place where a line may end inside a run without spaces: after one of these.
bool mayBreakAfter (juce::juce_wchar c)
{
    return c == '/' || c == '\\' || c == '_' || c == '-' || c == '.' || c == ',' || c == ':';
}

// A run without spaces as pieces no wider than `width`: each ends after the
// last character where a line may end, when that keeps at least half of the
// piece, else where the width is used up.
juce::StringArray breakRun (const juce::String& run, CharacterWidths& widths, float width)
{
    juce::StringArray pieces;
    juce::Array<juce::juce_wchar> piece;
    float pieceWidth = 0.0f;
    int lastBreak = -1; // characters of the piece up to its last place to break

    const auto text = [] (const juce::juce_wchar* start, int count) {
        return juce::String (juce::CharPointer_UTF32 (start), (size_t) count);
    };

    for (auto p = run.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        const float w = widths.of (c);

        if (! piece.isEmpty() && pieceWidth + w > width)
        {
            const int cut = lastBreak > piece.size() / 2 ? lastBreak : piece.size();
            pieces.add (text (piece.begin(), cut));
            piece.removeRange (0, cut);
            pieceWidth = 0.0f;
            lastBreak = -1;

            for (int i = 0; i < piece.size(); ++i)
            {
                pieceWidth += widths.of (piece[i]);
                if (mayBreakAfter (piece[i]))
                    lastBreak = i + 1;
            }
        }

        piece.add (c);
        pieceWidth += w;

        if (mayBreakAfter (c))
            lastBreak = piece.size();
    }

    if (! piece.isEmpty())
        pieces.add (text (piece.begin(), piece.size()));

    return pieces;
}

// Lines of the laid-out message; the lines of one broken run are marked with
// its number, so that a run that is too long can lose its middle.
struct Line
{
    juce::String text;
    int run = -1;
};
} // namespace

juce::String fitWarningMessage (const juce::String& title, const juce::String& message, juce::Rectangle<int> display)
{
    auto& lookAndFeel = juce::LookAndFeel::getDefaultLookAndFeel();
    const auto font = lookAndFeel.getAlertWindowMessageFont();
    const auto titleFont = lookAndFeel.getAlertWindowTitleFont();
    CharacterWidths widths (font);

    // As the framework lays its box out: the text first to a width that grows
    // with the square root of its length, at most 0.7 of the display; then a
    // box 120 pixels wider than the widest line (an 80-pixel icon beside the
    // text and the margins), again at most 0.7 of the display. The text is
    // drawn from 81 pixels in: a line longer than the box's width less 130
    // runs past its edge. A little room is left for the difference between
    // the sum of the characters' widths and the laid-out line.
    const float boxWidth = 0.7f * (float) display.getWidth();
    const float widest = juce::jmax (font.getStringWidthFloat (message), titleFont.getStringWidthFloat (title));
    const float firstWidth = juce::jmin (300.0f + 2.0f * (float) (int) std::sqrt (font.getHeight() * widest), boxWidth);
    const float room = 0.95f * juce::jmin (firstWidth, boxWidth - 130.0f);

    if (room < 4.0f * font.getHeight())
        return message;

    const bool wrapEveryLine = firstWidth > boxWidth - 130.0f; // the framework's own lines could run past the box

    std::vector<Line> lines;
    int runs = 0;
    bool changed = false;

    for (const auto& paragraph : juce::StringArray::fromLines (message))
    {
        juce::StringArray words;
        words.addTokens (paragraph, " ", {});

        bool hasLongWord = false;
        for (const auto& word : words)
            hasLongWord = hasLongWord || widths.of (word) > room;

        if (! hasLongWord && ! (wrapEveryLine && widths.of (paragraph) > room))
        {
            lines.push_back ({ paragraph });
            continue;
        }

        // Greedy: as many words on a line as fit; a word wider than a line
        // on lines of its own.
        changed = true;
        juce::String line;
        const float spaceWidth = widths.of (' ');

        for (const auto& word : words)
        {
            const float wordWidth = widths.of (word);

            if (wordWidth > room)
            {
                if (line.isNotEmpty())
                    lines.push_back ({ line });
                line.clear();
                const auto pieces = breakRun (word, widths, room);
                for (int i = 0; i < pieces.size() - 1; ++i)
                    lines.push_back ({ pieces[i], runs });
                line = pieces[pieces.size() - 1];
                lines.push_back ({ line, runs++ });
                line.clear();
                continue;
            }

            if (line.isNotEmpty() && widths.of (line) + spaceWidth + wordWidth > room)
            {
                lines.push_back ({ line });
                line.clear();
            }

            line = line.isEmpty() ? word : line + " " + word;
        }

        if (line.isNotEmpty() || words.isEmpty())
            lines.push_back ({ line });
    }

    // The box is at most the display's height less 50; beside the text it
    // holds its title (with a blank line), the button and margins.
    const int lineHeight = (int) std::ceil (font.getHeight() * 1.2f);
    const int maxLines = juce::jmax (4, (display.getHeight() - 50 - 150) / lineHeight - 2);

    if ((int) lines.size() > maxLines && runs > 0)
    {
        changed = true;
        int otherLines = 0;
        std::vector<int> runLines ((size_t) runs, 0);

        for (const auto& line : lines)
        {
            if (line.run >= 0)
                ++runLines[(size_t) line.run];
            else
                ++otherLines;
        }

        // Each run keeps as many lines (half from its start, half from its
        // end) as leaves room for all, and a line "..." between them.
        const int keep = juce::jmax (2, (maxLines - otherLines) / runs - 1);
        std::vector<Line> kept;
        std::vector<int> seen ((size_t) runs, 0);

        for (const auto& line : lines)
        {
            if (line.run < 0 || runLines[(size_t) line.run] <= keep + 1)
            {
                kept.push_back (line);
                continue;
            }

            const int index = seen[(size_t) line.run]++;
            const int total = runLines[(size_t) line.run];

            if (index < (keep + 1) / 2 || index >= total - keep / 2)
                kept.push_back (line);
            else if (index == (keep + 1) / 2)
                kept.push_back ({ juce::String::charToString (0x2026), line.run }); // "..."
        }

        lines = std::move (kept);
    }

    if (! changed)
        return message;

    juce::StringArray texts;
    for (const auto& line : lines)
        texts.add (line.text);
    return texts.joinIntoString ("\n");
}

void showWarningAlert (const juce::String& title, const juce::String& message)
{
    if (presenter())
    {
        presenter() (title, message);
        return;
    }

    // The box appears over the active window, on its display.
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* display = displays.getPrimaryDisplay();

    if (auto* active = juce::TopLevelWindow::getActiveTopLevelWindow())
        display = displays.getDisplayForRect (active->getScreenBounds());

    const auto shown = display != nullptr ? fitWarningMessage (title, message, display->userArea) : message;

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (title)
                                      .withMessage (shown)
                                      .withButton ("OK"),
                                  nullptr);
}

void setWarningAlertPresenter (std::function<void (const juce::String& title, const juce::String& message)> replacement)
{
    presenter() = std::move (replacement);
}
