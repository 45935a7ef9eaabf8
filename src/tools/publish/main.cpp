// pellwick-publish: makes a release (manifest, bzip2 downloads, BSDIFF40 patches) from game directories.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "PublishOptions.h"
#include "Release.h"
#include "platform/StdStreams.h"
#include "settings/BuildConfig.h"

namespace {

using namespace pkv::publish;

constexpr int kBarWidth = 30;

// On a terminal one bar redrawn in place at most ten times a second; elsewhere one line per output.
class ProgressView {
public:
    explicit ProgressView(bool terminal) : terminal_(terminal) {}

    void show(const PublishProgress& p) {
        if (!terminal_) {
            if (!p.finished.empty())
                // Flushed line by line, so a log or a watching process sees each output when it is done.
                std::cout << "[" << p.doneItems << "/" << p.totalItems << "] " << p.finished << std::endl;
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (p.doneItems != p.totalItems && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        int percent = p.totalBytes ? static_cast<int>(p.doneBytes * 100 / p.totalBytes) : 100;
        int filled = percent * kBarWidth / 100;
        std::cout << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
                  << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << percent << "% "
                  << p.doneItems << "/" << p.totalItems << std::flush;
        drawn_ = true;
    }
    void finish() {
        if (drawn_) std::cout << '\n';
        drawn_ = false;
    }

private:
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace

int main(int argc, char** argv) {
    PublishOptions options;
    try {
        options = parsePublishOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "pellwick-publish: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.version) {
        std::cout << "pellwick-publish " << PKV_VERSION << '\n';
        return 0;
    }
    ProgressView view(pkv::standardOutputIsTerminal());
    try {
        PublishSummary summary = publishRelease(
            options, [&view](const PublishProgress& p) { view.show(p); },
            [&view](const std::string& text) {
                view.finish();
                std::cerr << "pellwick-publish: " << text << std::endl;
            });
        view.finish();
        std::cout << "Published " << summary.files << " file(s) and " << summary.patches << " patch(es)";
        if (summary.reused) std::cout << " (" << summary.reused << " already in OUT_DIR, verified and kept)";
        std::cout << " in " << options.outDir << "; the manifest is " << kManifestFileName << ".\n";
        return 0;
    } catch (const std::exception& e) {
        view.finish();
        std::cerr << "pellwick-publish: " << e.what() << "\nNothing was published: " << kManifestFileName
                  << " was not written.\n";
        return 1;
    }
}
