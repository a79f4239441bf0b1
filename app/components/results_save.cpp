// Saving from the results screen: the save dialog, the copy of the original
// and the processed save, each on a thread of its own under the overlay,
// their cancellation and the overlay.
#include "app/components/results_component.h"

#include "app/warning_alert.h"

#include "app/components/strength_mapping.h"
#include "app/embedded_resources.h"
#include "app/look_and_feel/palette.h"
#include "pipeline/files/descriptor_stream.h"
#include "pipeline/files/replacing_file.h"

#include <sys/stat.h>

#include <functional>
#include <new>
#include <system_error>
#include <vector>

namespace
{
// Bytes copied between two looks at the progress of a copy.
constexpr int copyPieceBytes = 1 << 20;

// Copies the bytes of source into target (a new, empty file open for writing
// on that descriptor) in pieces, telling `progress` the fraction copied after
// each; false when a piece cannot be read or written, or when `progress`
// returns false (the copy stops there).
// Throws std::bad_alloc when its piece cannot be allocated.
bool copyContents (const juce::File& source, int target, const std::function<bool (float)>& progress)
{
    // The piece is allocated first, so that a failed allocation (thrown as
    // std::bad_alloc) leaves no file open. The output stream keeps no buffer
    // of its own: every piece goes straight to the file.
    std::vector<char> piece ((size_t) copyPieceBytes);
    juce::FileInputStream in (source);
    nelvaro::DescriptorOutputStream out (target, 0);

    if (in.failedToOpen())
        return false;

    const auto total = in.getTotalLength();
    juce::int64 copied = 0;

    while (copied < total)
    {
        const int wanted = (int) juce::jmin ((juce::int64) copyPieceBytes, total - copied);

        if (in.read (piece.data(), wanted) != wanted || ! out.write (piece.data(), (size_t) wanted))
            return false;

        copied += wanted;

        if (progress && ! progress ((float) ((double) copied / (double) total)))
            return false;
    }

    out.flush();
    return ! out.failed();
}

// The text for a save whose memory ran out (std::bad_alloc).
juce::String notEnoughMemoryToSave (const juce::File& target)
{
    return "Not enough memory to save the file: " + target.getFullPathName();
}

// The first line of a failed save's alert, for the original or the processed sound.
juce::String saveFailedHeading (bool originalSelected, const juce::File& target)
{
    return originalSelected ? "The original audio could not be saved to " + target.getFullPathName() + "."
                            : juce::String ("The denoised audio could not be saved.");
}

// Copies the working copy to the target through a hidden file beside the file
// the target names (a link is followed and the replaced file's permission
// bits are kept, nelvaro::ReplacingFile), so that a failed or stopped copy
// leaves an existing target as it was. The progress (see copyContents) may
// stop it. A failure carries the text for the user.
juce::Result copyReplacing (const juce::File& source, const juce::File& target,
                            const std::function<bool (float)>& progress = {})
{
    const auto failed = juce::Result::fail (saveFailedHeading (true, target));

    // A folder names no file to write (nelvaro::ReplacingFile looks: the
    // framework's isDirectory takes a socket or a block device for a folder).
    if (! source.existsAsFile() || target == juce::File())
        return failed;

    nelvaro::ReplacingFile replacing (target);

    if (replacing.getDestination() == source)
        return juce::Result::ok();

    if (! replacing.getProblem().empty())
        return juce::Result::fail (failed.getErrorMessage() + "\n\n" + juce::String (replacing.getProblem()));

    if (replacing.folderRefused())
        return juce::Result::fail (
            failed.getErrorMessage() + "\n\n"
            + juce::String (nelvaro::folderRefusesSavingMessage (replacing.getDestination().getParentDirectory())));

    if (! replacing.isReady())
        return failed;

    bool copied = false;

    try
    {
        copied = copyContents (source, replacing.getTemporaryDescriptor(), progress);
    }
    catch (const std::bad_alloc&)
    {
        // The hidden file goes with the ReplacingFile.
        return juce::Result::fail (failed.getErrorMessage() + "\n\n" + notEnoughMemoryToSave (target));
    }

    if (copied && replacing.getTemporarySize() == source.getSize() && replacing.commit())
        return juce::Result::ok();

    // A commit that found something other than a file in the target's place says so.
    if (! replacing.getProblem().empty())
        return juce::Result::fail (failed.getErrorMessage() + "\n\n" + juce::String (replacing.getProblem()));

    return failed;
}

// Whether the file lies in the folder or in a folder inside it. The folder is
// known by what it is on disk, so a link to it or a second mount of it is the
// same folder; the file's path has no links (nelvaro::findSaveDestination).
bool liesIn (const juce::File& file, const juce::File& folder)
{
    struct stat wanted
    {};

    if (::stat (folder.getFullPathName().toRawUTF8(), &wanted) != 0)
        return false;

    for (auto f = file.getParentDirectory();; f = f.getParentDirectory())
    {
        struct stat info
        {};

        if (::stat (f.getFullPathName().toRawUTF8(), &info) == 0 && info.st_dev == wanted.st_dev
            && info.st_ino == wanted.st_ino)
            return true;

        if (f.isRoot() || f.getParentDirectory() == f)
            return false;
    }
}
} // namespace

void ResultsComponent::onSaveClicked()
{
    // The folder of the last chosen target, for as long as the program runs.
    static juce::File lastSaveFolder;

    // The framework's own dialog, like the open dialog of the drop zone: the
    // same dark look on every desktop, whether or not zenity or kdialog is
    // installed.
    saveChooser = std::make_unique<juce::FileChooser> ("Save denoised audio", lastSaveFolder, "*.wav", false);

    // The strength and the switch as they are now, whatever happens while the
    // dialog is open.
    const float strengthOffsetDb = strengthToDecibels (sliderValue);
    const bool originalSelected = ! processedSelected;

    // The dialog asks before it replaces an existing file.
    const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                      | juce::FileBrowserComponent::warnAboutOverwriting;

    saveChooser->launchAsync (
        flags, [this, alive = aliveFlag, strengthOffsetDb, originalSelected] (const juce::FileChooser& chooser) {
            if (! alive->load())
                return;

            // The keys work on this screen again once the dialog has gone.
            if (isShowing())
                grabKeyboardFocus();

            const auto target = chooser.getResult();

            if (target == juce::File())
                return;

            lastSaveFolder = target.getParentDirectory();
            saveTo (target, strengthOffsetDb, originalSelected);
        });
}

void ResultsComponent::saveTo (const juce::File& target, float strengthOffsetDb, bool originalSelected)
{
    // The working folder takes no save: the copy of the original reads the
    // working copy from there, and the folder goes with the next file. Such a
    // save changes nothing, not even a save that runs.
    const auto destination = nelvaro::findSaveDestination (target).file;

    if (workingFolder != juce::File() && destination != juce::File() && liesIn (destination, workingFolder))
    {
        showWarningAlert ("Save Error", "Cannot save into the working folder: " + destination.getFullPathName());
        return;
    }

    cancelSave();

    // A copy of the original leaves playback running; rendering stops it.
    if (isPlaying && ! originalSelected)
        togglePlayback();

    saveOverlay.displayedProgress = 0.0f;
    saveOverlay.setVisible (true);
    saveOverlay.setBounds (getLocalBounds());
    saveOverlay.toFront (true);

    // The working copy's name, read here: the thread touches nothing of the
    // screen but the engine.
    const juce::File workingCopy (
        juce::String::fromUTF8 (processResult.wavPath.data(), (int) processResult.wavPath.size()));

    try
    {
        saveJob = std::make_shared<SaveJobState>();
        saveThread = std::thread ([this, job = saveJob, target, strengthOffsetDb, originalSelected, workingCopy] {
            if (originalSelected)
                runCopyJob (job, workingCopy, target);
            else
                runSaveJob (job, target, strengthOffsetDb);
        });
    }
    catch (const std::exception&)
    {
        // A thread that the system cannot start (std::system_error), or no
        // memory for its job: memory, as for every thread of the save. No job
        // behind the overlay: take it down again.
        saveOverlay.setVisible (false);
        saveJob.reset();

        showWarningAlert ("Save Error",
                          saveFailedHeading (originalSelected, target) + "\n\n" + notEnoughMemoryToSave (target));
    }
}

// The save thread's body. It touches nothing of the screen but the engine;
// the screen joins this thread before it goes away.
void ResultsComponent::runSaveJob (std::shared_ptr<SaveJobState> job, juce::File target, float strengthOffsetDb)
{
    juce::String error;

    if (! job->cancelled.load())
    {
        try
        {
            const bool written = engine.exportToFile (target, strengthOffsetDb, [this, job] (float fraction) {
                job->progress.store (fraction, std::memory_order_relaxed);

                // A Cancel that came before the export had started still stops it.
                if (job->cancelled.load (std::memory_order_relaxed))
                    engine.cancelExport();
            });

            if (! written && ! job->cancelled.load())
                error = "Nothing was written to " + target.getFullPathName();
        }
        catch (const std::bad_alloc&)
        {
            error = notEnoughMemoryToSave (target);
        }
        catch (const std::exception& e)
        {
            error = juce::String::fromUTF8 (e.what());
        }
        catch (...)
        {
            error = "Unknown error while writing " + target.getFullPathName();
        }
    }

    // The export writes under a temporary name and renames only a complete
    // file: a cancelled or failed save leaves nothing to delete here.
    postSaveFinished (job, error.isEmpty() ? error : saveFailedHeading (false, target) + "\n\n" + error);
}

// The save thread's body for the original: a byte copy of the working copy,
// stopped by the job's Cancel.
void ResultsComponent::runCopyJob (std::shared_ptr<SaveJobState> job, juce::File workingCopy, juce::File target)
{
    if (job->cancelled.load())
    {
        postSaveFinished (job, {});
        return;
    }

    // Every failure is caught, as in the processed save: an exception that
    // left this thread would end the process.
    juce::String error;

    try
    {
        const auto copied = copyReplacing (workingCopy, target, [&job] (float fraction) {
            job->progress.store (fraction, std::memory_order_relaxed);
            return ! job->cancelled.load (std::memory_order_relaxed);
        });

        if (copied.failed())
            error = copied.getErrorMessage();
    }
    catch (const std::bad_alloc&)
    {
        error = saveFailedHeading (true, target) + "\n\n" + notEnoughMemoryToSave (target);
    }
    catch (const std::exception& e)
    {
        error = saveFailedHeading (true, target) + "\n\n" + juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        error = saveFailedHeading (true, target) + "\n\nUnknown error while writing " + target.getFullPathName();
    }

    postSaveFinished (job, job->cancelled.load() ? juce::String() : error);
}

void ResultsComponent::postSaveFinished (const std::shared_ptr<SaveJobState>& job, const juce::String& message)
{
    juce::MessageManager::callAsync ([this, alive = aliveFlag, job, message] {
        if (alive->load())
            onSaveFinished (job, message);
    });
}

void ResultsComponent::onSaveFinished (const std::shared_ptr<SaveJobState>& job, const juce::String& message)
{
    if (saveJob != job)
        return; // a newer save replaced this one

    saveOverlay.setVisible (false);
    saveJob.reset();

    if (saveThread.joinable())
        saveThread.join();

    if (isShowing())
        grabKeyboardFocus();

    if (message.isNotEmpty())
        showWarningAlert ("Save Error", message);

    repaint();
}

void ResultsComponent::cancelSave()
{
    if (saveJob != nullptr)
        saveJob->cancelled.store (true);

    engine.cancelExport();

    if (saveThread.joinable())
        saveThread.join();
}

//==============================================================================
ResultsComponent::SaveOverlay::SaveOverlay (PillButtonLookAndFeel& buttonLook)
{
    cancelButton.setButtonText ("Cancel");
    cancelButton.setColour (juce::TextButton::buttonColourId, palette::buttonFill);
    cancelButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    cancelButton.setLookAndFeel (&buttonLook);
    cancelButton.onClick = [this] {
        if (onCancel)
            onCancel();
    };
    addAndMakeVisible (cancelButton);

    percentFont = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::blackCondensed), 32.0f);
    labelFont = fontOf (makeEmbeddedTypeface (EmbeddedTypeface::regular), 17.0f);

    setInterceptsMouseClicks (true, true);
}

ResultsComponent::SaveOverlay::~SaveOverlay()
{
    stopTimer();
    cancelButton.setLookAndFeel (nullptr);
}

void ResultsComponent::SaveOverlay::visibilityChanged()
{
    if (isVisible())
        startTimer (16);
    else
        stopTimer();
}

void ResultsComponent::SaveOverlay::timerCallback()
{
    updatePillHover (cancelButton);
}

void ResultsComponent::SaveOverlay::resized()
{
    cancelButton.setBounds (getWidth() / 2 - 60, getHeight() / 2 + 86, 120, 38);
}

void ResultsComponent::SaveOverlay::paint (juce::Graphics& g)
{
    const float cx = (float) getWidth() / 2.0f;
    const float cy = (float) getHeight() / 2.0f;

    g.fillAll (juce::Colour (0xaa000000));

    const juce::Rectangle<float> panel (cx - 160.0f, cy - 140.0f, 320.0f, 280.0f);
    juce::DropShadow (juce::Colour (0x60000000), 24, { 0, 4 }).drawForRectangle (g, panel.toNearestInt());
    g.setColour (palette::dialogPanel);
    g.fillRoundedRectangle (panel, 16.0f);

    const juce::Point<float> centre (cx, panel.getY() + 100.0f);
    constexpr float radius = 58.0f;
    constexpr float stroke = 12.0f;

    g.setColour (juce::Colour (0x33f8f6f4));
    g.drawEllipse (centre.x - radius, centre.y - radius, radius * 2.0f, radius * 2.0f, stroke);

    if (displayedProgress > 0.0f)
    {
        juce::Path arc;
        arc.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, 0.0f,
                           displayedProgress * juce::MathConstants<float>::twoPi, true);
        g.setColour (palette::accent);
        g.strokePath (arc, juce::PathStrokeType (stroke, juce::PathStrokeType::curved, juce::PathStrokeType::butt));
    }

    g.setColour (palette::text);
    g.setFont (percentFont);
    g.drawText (juce::String ((int) (displayedProgress * 100.0f)) + "%",
                juce::Rectangle<int> ((int) (cx - 40.0f), (int) (centre.y - 14.0f), 80, 28),
                juce::Justification::centred, false);

    g.setColour (palette::secondaryText);
    g.setFont (labelFont);
    g.drawText ("Exporting...", juce::Rectangle<int> ((int) (cx - 160.0f), (int) (centre.y + 76.0f), 320, 20),
                juce::Justification::centred, true);
}
