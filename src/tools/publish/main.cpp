// SPDX-License-Identifier: Apache-2.0
// pellwick-publish: makes a release (manifest, bzip2 downloads, BSDIFF40 patches) from game directories.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Check.h"
#include "OutDir.h"
#include "Prune.h"
#include "PublishOptions.h"
#include "Release.h"
#include "Sign.h"
#include "platform/StdStreams.h"
#include "settings/BuildConfig.h"

namespace {

using namespace pkv::publish;
using pkv::kKeptManifestsDir;
using pkv::kManifestFileName;
using pkv::kSignedReleaseFileName;

// Turns the command line into one job, which is to check, prune, sign the live manifest or
// publish, and reports the outcome as text and an exit status. The status is 0 for success, 1 for
// a job that failed and 2 for a command line that cannot be parsed. A publish reports back through
// two callbacks while it runs: one feeds the progress view, the other ends the drawn bar before it
// prints a notice. Results and progress go to standard output, errors and notices to standard
// error.
constexpr int kBarWidth = 30;

// "1:05" or "1:02:05"
std::string clockText(double seconds) {
    // Rounded before it is split, so 59.6 seconds gives "1:00" and not "0:60".
    const long total = std::lround(seconds);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

// Progress by bytes within each phase, whose totals are fixed when it starts, with the time left at the
// phase's rate so far. On a terminal one line redrawn in place at most ten times a second; elsewhere plain
// lines: one per output finished, and one at least every ten seconds while a long one is made.
class ProgressView {
public:
    explicit ProgressView(bool terminal) : terminal_(terminal) {}

    // Takes no lock of its own: it relies on publishRelease making one progress call at a time,
    // though from several threads.
    void show(const PublishProgress& p) {
        auto now = std::chrono::steady_clock::now();
        // `phase_` starts empty, so the first named phase also comes through here and sets the
        // clocks that the rate and the ten-second rule count from.
        if (p.phase != phase_) {
            finish();
            phase_ = p.phase;
            phaseStart_ = lastLine_ = now;
            if (!terminal_) {
                std::cout << p.phase << ": " << p.totalItems << " item(s), " << megabytes(p.totalBytes) << std::endl;
            }
        }
        const bool done = p.doneItems == p.totalItems;
        if (!terminal_) {
            // With no output just finished, a line is due only after ten seconds without one; the
            // "..." below then stands in for the name.
            if (p.finished.empty() && !done && now - lastLine_ < std::chrono::seconds(10)) return;
            // Once all items are done, a call that names no output has nothing new to tell a log.
            if (p.finished.empty() && done) return;
            lastLine_ = now;
            // Flushed line by line, so a log or a watching process sees each output when it is done.
            std::cout << "[" << p.doneItems << "/" << p.totalItems << "] "
                      << (p.finished.empty() ? std::string("...") : p.finished) << " (" << amounts(p, now) << ")"
                      << std::endl;
            return;
        }
        // The last state of a phase skips the time limit, so the bar does not stop short of its
        // end.
        if (!done && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        // A phase without bytes counts as complete, which also avoids dividing by zero.
        int percent = p.totalBytes ? static_cast<int>(p.doneBytes * 100 / p.totalBytes) : 100;
        // Rounds down: 45% fills 13 of the 30 cells.
        int filled = percent * kBarWidth / 100;
        // Goes back to the start of the line and erases it, so a shorter text leaves no tail of
        // the longer one before. There is no newline, hence the explicit flush.
        std::cout << "\r\033[K" << p.phase << " [" << std::string(static_cast<std::size_t>(filled), '#')
                  << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << p.doneItems << "/"
                  << p.totalItems << ", " << amounts(p, now) << std::flush;
        drawn_ = true;
    }
    // Ends the bar's line so that whatever is printed next starts on its own. Without a drawn bar
    // it prints nothing, so it can be called on every way out, and a later show() simply draws a
    // new bar.
    void finish() {
        if (drawn_) std::cout << '\n';
        drawn_ = false;
    }

private:
    // "45%, 1.2 MB of 2.7 MB, 0:42 left"
    std::string amounts(const PublishProgress& p, std::chrono::steady_clock::time_point now) const {
        int percent = p.totalBytes ? static_cast<int>(p.doneBytes * 100 / p.totalBytes) : 100;
        std::string text = std::to_string(percent) + "%, " + megabytes(p.doneBytes) + " of " + megabytes(p.totalBytes);
        double elapsed = std::chrono::duration<double>(now - phaseStart_).count();
        // No estimate before the first byte, after the last one, or in the first second, when the
        // rate says little yet.
        if (p.doneBytes > 0 && p.doneBytes < p.totalBytes && elapsed >= 1) {
            // Assumes the rest goes at the average rate so far: 10 seconds for 25 MB of 100 MB
            // gives 10 * 75 / 25, so "0:30 left".
            double left = elapsed * static_cast<double>(p.totalBytes - p.doneBytes) / static_cast<double>(p.doneBytes);
            text += ", " + clockText(left) + " left";
        }
        return text;
    }

    bool terminal_;
    bool drawn_ = false;
    std::string phase_;
    // The steady clock keeps the rate and the intervals right when the system's time is changed.
    std::chrono::steady_clock::time_point lastDraw_{}, lastLine_{}, phaseStart_{};
};

void showNotice(const std::string& text) { std::cerr << "pellwick-publish: " << text << std::endl; }

// Without --yes the same report is printed as a preview, worded "Would remove" and closed with a
// hint to give --yes.
int prune(const PublishOptions& options) {
    try {
        PruneReport report = pruneRelease(options.outDir, options.prune, options.yes, showNotice);
        // Worded once because both outcomes below name the same set of kept releases.
        std::string releases = "the last " + std::to_string(options.prune) + " release(s) kept in " + options.outDir +
                               "/" + kKeptManifestsDir + " (of " + std::to_string(report.releasesKept) + ")";
        if (report.files.empty()) {
            std::cout << "Nothing to remove: everything in " << options.outDir << " is named by " << releases
                      << " or by the live one.\n";
            return 0;
        }
        std::cout << (options.yes ? "Removed " : "Would remove ") << report.files.size() << " file(s), "
                  << mebibytes(report.bytes) << ", named neither by " << releases << " nor by the live one:\n";
        for (const auto& file : report.files) std::cout << "  " << file.path << " (" << mebibytes(file.bytes) << ")\n";
        if (!options.yes) std::cout << "Nothing was removed; give --yes to remove them.\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pellwick-publish: " << e.what() << "\nNothing was removed.\n";
        return 1;
    }
}

void showPlayerDownloads(const PublishSummary& summary) {
    for (const auto& version : summary.players) {
        // Only patches are counted; whole files are the remainder, so the two always add up to the
        // number of downloads.
        std::size_t patches = static_cast<std::size_t>(std::count_if(version.downloads.begin(), version.downloads.end(),
                                                                     [](const PlayerDownload& d) { return d.patch; }));
        // The exact byte count is always given, and the rounded size joins it from 1,048,576 bytes
        // up.
        std::cout << "Players of " << version.fromDir << " download " << version.downloads.size() << " file(s), "
                  << version.bytes << " bytes"
                  << (version.bytes >= (1u << 20) ? " (" + mebibytes(version.bytes) + ")" : std::string()) << ": "
                  << patches << " patch(es), " << version.downloads.size() - patches << " whole file(s); "
                  << version.upToDate << " file(s) are up to date.\n";
        for (const auto& d : version.downloads)
            std::cout << "  " << (d.patch ? "patch " : "whole ") << d.name << " (" << d.bytes << " bytes)\n";
    }
    std::cout << "Nothing was written: a dry run.\n";
}

// What the new release drops stays on players' disks: said, with the first few names.
void showDropped(const PublishSummary& summary, bool verbose) {
    if (summary.dropped.empty()) return;
    constexpr std::size_t kShown = 5;
    std::cout << "This release drops " << summary.dropped.size() << " file(s) of the live release ("
              << megabytes(summary.droppedBytes);
    // The size printed before this covers only files found in a --from tree, so the others are
    // counted apart.
    if (summary.droppedUnsized) std::cout << ", and " << summary.droppedUnsized << " no --from tree holds";
    std::cout << "); they stay on players' disks:\n";
    // With 8 files dropped, five are named and the last line says "and 3 more"; --verbose names
    // all 8.
    const std::size_t shown = verbose ? summary.dropped.size() : std::min(summary.dropped.size(), kShown);
    for (std::size_t i = 0; i < shown; ++i) std::cout << "  " << summary.dropped[i] << '\n';
    if (shown < summary.dropped.size())
        std::cout << "  and " << summary.dropped.size() - shown << " more (--verbose lists them all)\n";
}

int signLive(const PublishOptions& options) {
    try {
        SignSummary summary = signLiveRelease(options, showNotice);
        std::cout << "Signed " << options.outDir << "/" << kManifestFileName << " as release " << summary.release
                  << ", expiring " << pkv::utcText(summary.expires) << ": " << kSignedReleaseFileName << ".\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pellwick-publish: " << e.what() << "\nNothing was signed.\n";
        return 1;
    }
}

int check(const PublishOptions& options) {
    try {
        // A check that finds problems and one that cannot run both exit with 1; only the second
        // writes to standard error here.
        return checkTargets(options, std::cout) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "pellwick-publish: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    PublishOptions options;
    try {
        options = parsePublishOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        // After a usage error the help goes to standard error with status 2; asked for with the
        // option, it goes to standard output with status 0.
        std::cerr << "pellwick-publish: " << e.what() << "\n\n" << helpText();
        return 2;
    }
    if (options.help) {
        std::cout << helpText();
        return 0;
    }
    if (options.version) {
        std::cout << "pellwick-publish " << PKV_VERSION << '\n';
        return 0;
    }
    // The order decides when several jobs are asked for: a check wins over pruning, and pruning
    // over signing alone. A prune count of zero means that no pruning was asked for.
    if (!options.checkTargets.empty() || !options.mirrorList.empty()) return check(options);
    if (options.prune) return prune(options);
    if (options.signOnly) return signLive(options);
    // Asked of standard output because the bar is drawn there; with output sent to a file, the
    // view prints plain lines instead.
    const bool terminal = pkv::standardOutputIsTerminal();
    ProgressView view(terminal);
    try {
        PublishSummary summary = publishRelease(
            options,
            // A dry run writes no output, so it shows the bar alone, never a line naming an output as done.
            [&view, &options, terminal](const PublishProgress& p) {
                if (!options.dryRun || terminal) view.show(p);
            },
            [&view](const std::string& text) {
                // Moves off the bar's line first, or the notice would be appended to it on a
                // terminal.
                view.finish();
                showNotice(text);
            });
        view.finish();
        showDropped(summary, options.verbose);
        // Returns before the lines that report files as published. Only the release number is
        // shown for signing, since a dry run sets no expiry.
        if (options.dryRun) {
            if (summary.signedRelease) std::cout << "It would be signed as release " << *summary.signedRelease << ".\n";
            showPlayerDownloads(summary);
            return 0;
        }
        std::cout << "Published " << summary.files << " file(s) and " << summary.patches << " patch(es)";
        if (summary.reused) std::cout << " (" << summary.reused << " already in OUT_DIR, verified and kept)";
        std::cout << " in " << options.outDir << "; the manifest is " << kManifestFileName << ".\n";
        if (summary.signedRelease)
            std::cout << "Signed as release " << *summary.signedRelease << ", expiring "
                      << pkv::utcText(summary.signedExpiry) << ": " << kSignedReleaseFileName << ".\n";
        if (summary.skipped)
            std::cout << summary.skipped
                      << " patch(es) needed more memory than --max-memory allows; see the warnings.\n";
        return 0;
    } catch (const LiveReleaseBrokenError& e) {
        // Handlers are tried in order, so this error is caught ahead of the general one below and
        // goes without its closing statement that nothing was published.
        view.finish();
        std::cerr << "pellwick-publish: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        view.finish();
        std::cerr << "pellwick-publish: " << e.what() << "\nNothing was published: " << kManifestFileName
                  << " was not written.\n";
        return 1;
    }
}
