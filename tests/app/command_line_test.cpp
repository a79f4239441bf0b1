/*
 * Tests fileFromCommandLine, which turns a command-line text into the file to open, or into the
 * default File when nothing should be opened. The fixture builds a temporary folder holding two
 * small files, a subfolder and a file inside it. A table-driven test passes that folder as the
 * base for relative texts and checks trimming, the removal of one pair of quotes, existence and
 * the rejection of folders. A second test omits the base and checks that relative texts then
 * resolve against the current working directory, which it changes and then puts back.
 */
#include "app/command_line.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace
{
class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The files only have to exist; the name with blanks shows that a quoted path keeps its
        // inner spaces, and ASSERT stops the test when the folder cannot be set up.
        ASSERT_TRUE (dir.getChildFile ("song with blanks.wav").replaceWithText ("x"));
        ASSERT_TRUE (dir.getChildFile ("plain.wav").replaceWithText ("x"));
        ASSERT_TRUE (dir.getChildFile ("folder").createDirectory());
        ASSERT_TRUE (dir.getChildFile ("folder").getChildFile ("inner.flac").replaceWithText ("x"));
    }

    juce::String path (const juce::String& name) const { return dir.getChildFile (name).getFullPathName(); }

    nelvaro::test::TempFolder folder { "nelvaro_cmdline" };
    // Refers into folder, which is declared first and so is constructed before this reference is
    // bound.
    const juce::File& dir = folder.dir;
};

// Nesting two calls gives the doubled quotes that must not be stripped twice.
juce::String quoted (const juce::String& s) { return "\"" + s + "\""; }
} // namespace

TEST_F (CommandLineTest, OpensOnlyAnExistingFileAfterTrimmingAndOnePairOfQuotes)
{
    struct Case
    {
        juce::String text;
        juce::String expected; // empty: nothing is opened
    };

    const auto blanks = path ("song with blanks.wav");
    const auto plain = path ("plain.wav");

    // An empty expected string matches the empty full path of a default File; relative texts
    // resolve against dir, so "./folder/../plain.wav" gives plain's full path.
    const Case cases[] = {
        { "", "" },
        { "   \t\n ", "" },
        { "\"", "" },                                  // one quote becomes empty
        { "\"\"", "" },
        { plain, plain },
        { "  " + plain + " \r\n", plain },             // surrounding white space
        { quoted (blanks), blanks },                   // quoted path with blanks
        { "  " + quoted (blanks) + "  ", blanks },     // trimmed before the quotes go
        { "\"" + blanks, "" },                         // a quote at one end only stays
        { blanks + "\"", "" },
        { quoted (quoted (plain)), "" },               // only one pair is removed
        { quoted (" " + plain), "" },                  // white space inside the quotes stays
        { path ("folder"), "" },                       // a folder is not opened
        { quoted (path ("folder")), "" },
        { path ("missing.wav"), "" },
        { plain + " " + plain, "" },                   // several paths in one text
        { "plain.wav", plain },                        // relative to the working directory
        { quoted ("plain.wav"), plain },
        { "folder/inner.flac", path ("folder/inner.flac") },
        { "./folder/../plain.wav", plain },
        { "folder", "" },
    };

    for (const auto& c : cases)
    {
        const auto file = fileFromCommandLine (c.text, dir);
        EXPECT_EQ (file.getFullPathName(), c.expected) << "command line: [" << c.text << "]";
    }
}

TEST_F (CommandLineTest, RelativePathsDefaultToTheCurrentWorkingDirectory)
{
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // The working directory belongs to the whole process, so it is restored right after the two
    // calls, before anything is checked.
    ASSERT_TRUE (dir.setAsCurrentWorkingDirectory());

    const auto file = fileFromCommandLine ("song with blanks.wav");
    const auto folder = fileFromCommandLine ("folder");

    previous.setAsCurrentWorkingDirectory();

    EXPECT_EQ (file, dir.getChildFile ("song with blanks.wav"));
    // A folder gives the default File here too, as in the table.
    EXPECT_EQ (folder, juce::File());
}
