// SPDX-License-Identifier: Apache-2.0
#include "updater/SparkleLibrary.h"

#include <QLibrary>

#include "errors/Error.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv {
namespace {

template <typename Function>
void resolve(QLibrary& library, const char* symbol, Function& into) {
    QFunctionPointer found = library.resolve(symbol);
    if (!found) {
        throw Error("Cannot load " + library.fileName().toStdString() + ": it has no function " + symbol);
    }
    into = reinterpret_cast<Function>(found);
}

}  // namespace

std::string sparkleLibraryLocation(const Settings& s, const std::string& libraryName) {
    // The packaged copy by its full path: a bare name would let the system's search (current
    // directory, PATH) supply another library of that name when the packaged one is missing.
    if (s.packagedBuild()) return joinPath(s.packagedFilesDirectory(), libraryName);
    return s.PatcherBaseDir + "/" + libraryName;
}

std::shared_ptr<const SparkleLibrary> loadSparkleLibrary(const std::string& location) {
    QLibrary library(QString::fromStdString(location));
    // WinSparkle's thread and its clean-up at exit need the library until the process ends.
    library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library.load()) {
        throw Error("Cannot load " + location + ": " + library.errorString().toStdString());
    }
    auto lib = std::make_shared<SparkleLibrary>();
    lib->location = location;
    resolve(library, "win_sparkle_set_appcast_url", lib->set_appcast_url);
    resolve(library, "win_sparkle_set_app_details", lib->set_app_details);
    resolve(library, "win_sparkle_set_dsa_pub_pem", lib->set_dsa_pub_pem);
    resolve(library, "win_sparkle_set_can_shutdown_callback", lib->set_can_shutdown_callback);
    resolve(library, "win_sparkle_set_shutdown_request_callback", lib->set_shutdown_request_callback);
    resolve(library, "win_sparkle_init", lib->init);
    resolve(library, "win_sparkle_check_update_without_ui", lib->check_update_without_ui);
    resolve(library, "win_sparkle_cleanup", lib->cleanup);
    return lib;
}

}  // namespace pkv
