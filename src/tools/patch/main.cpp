// SPDX-License-Identifier: Apache-2.0
// pellwick-patch: brings a game installation up to date from the configured hosts, as the launcher's
// Patch state does, and exits 0 when it is up to date. See helpText() for the command line.
#include <exception>
#include <filesystem>
#include <iostream>

#include "PatchCommand.h"
#include "ProgressPrinter.h"
#include "errors/Error.h"
#include "logging/Logger.h"
#include "patcher/Patcher.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/StdStreams.h"
#include "releasesig/SignedRelease.h"
#include "settings/Settings.h"
#include "startup/Startup.h"

namespace {

using namespace pkv;

// Takes one patch run from the command line to an exit status. Arguments, base directory,
// configuration and directory checks come first and report straight to standard error; then the
// run log opens, and Patcher works with ProgressPrinter showing its reports and FailureNotes
// collecting from the log. An exception from the run is kept until the bar's line is ended, and is
// then logged and explained.
constexpr int kUsageError = 2;

int usageError(const std::string& text) {
    std::cerr << "pellwick-patch: " << text << "\n" << patchtool::usageLine() << "\nTry 'pellwick-patch --help'.\n";
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = patchtool::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* error = std::get_if<patchtool::UsageError>(&parsed)) return usageError(error->text);
    const auto& options = std::get<patchtool::PatchOptions>(parsed);
    switch (options.action) {
        case patchtool::PatchOptions::Action::Help: std::cout << patchtool::helpText(); return 0;
        case patchtool::PatchOptions::Action::Version: std::cout << patchtool::versionText(settings()); return 0;
        case patchtool::PatchOptions::Action::Patch: break;
    }

    // --base wins over the environment. Only the default folder chosen below is created; a missing
    // directory named by either of these is refused by baseDirectoryProblem.
    std::optional<std::string> base = options.base ? options.base : platform().environment("PATCHER_BASE");
    if (!base) {
        base = patchtool::defaultBase(platform());
        if (!base) return usageError("no installation directory: give --base DIR or set PATCHER_BASE");
        // As the launcher's start script does for the same folder.
        try {
            makeDirectories(*base);
        } catch (const FileSystemError& e) {
            std::cerr << "pellwick-patch: " << e.what() << "\n";
            return 1;
        }
    }
    if (options.extraCaFile && !std::filesystem::is_regular_file(pathFromUtf8(*options.extraCaFile))) {
        std::cerr << "pellwick-patch: --extra-ca " << *options.extraCaFile << ": no such file\n";
        return 1;
    }
    PatcherConfig config;
    try {
        config = patchtool::runConfig(settings(), *base, options, platform());
    } catch (const ReleaseKeyError& e) {
        std::cerr << "pellwick-patch: " << e.what() << "\n";
        return 1;
    }
    // The resolved path, not *base, so that the check, the run log and the messages name the
    // directory the patcher works in.
    const std::string installation = config.baseDir;
    if (auto problem = patchtool::baseDirectoryProblem(installation)) {
        std::cerr << "pellwick-patch: " << *problem << "\n";
        return 1;
    }
    try {
        // A returned text is only printed and the run goes on without stopping; an exception ends
        // the program with 1.
        if (auto noRunLog = openRunLog(installation, settings().Version, platform()))
            std::cerr << "pellwick-patch: " << *noRunLog << "\n";
    } catch (const std::exception& e) {
        std::cerr << "pellwick-patch: cannot open the run log: " << e.what() << "\n";
        return 1;
    }

    // Must exist before the patcher runs, because it hears only the log records written during its
    // lifetime, and report() draws on them.
    patchtool::FailureNotes notes;
    ProgressPrinter printer(std::cout, standardOutputIsTerminal());
    std::exception_ptr failure;
    try {
        Patcher patcher(config, printer, Patcher::ClientMaker{},
                        options.verify ? DigestCheck::ReadEveryFile : DigestCheck::UseRecords);
        patcher.run();
        // Inside the try, so that an exception from this step also counts as a failed run.
        patcher.release();
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before any error output, so that messages start on a line of their own instead of
    // behind the bar. Only a run without a failure draws 100%.
    printer.finish(!failure);

    if (failure) {
        Logger::root().error("The installation is not up to date", failure);
        std::cerr << "pellwick-patch: the installation in " << installation << " is not up to date\n";
        for (const auto& line : notes.report(failure, options.verbose)) {
            // Indented lines, such as a mirror with its reason, continue the line before them and
            // go without the program's name.
            std::cerr << (line.starts_with(" ") ? "" : "pellwick-patch: ") << escapeControlCharacters(line) << '\n';
        }
        LogSink::close();
        return 1;
    }
    Logger::root().info("The installation is up to date");
    LogSink::close();
    std::cout << "Up to date.\n";
    return 0;
}
