// SPDX-License-Identifier: Apache-2.0
#include "PatcherFixture.h"

#include "patcher/MirrorUrl.h"
#include "patcher/Sha1.h"

namespace pkv::test {

namespace fs = std::filesystem;

// Sets up one patcher test: a game folder and a temporary folder on a fake Linux-like platform,
// and fake mirrors in place of the network. Publishing compresses the content, stores it at both
// mirrors and records it in a manifest held in memory. The mirrors see that manifest only once it
// is served, which making a patcher does, so entries have to be added before then. The
// configuration must exist before the mirror list is served, since it holds the list's URL.
PatcherFixture::PatcherFixture(const std::string& os) {
    base = outer.path() + "/game";
    tmp = outer.path() + "/tmp";
    fs::create_directories(base);
    fs::create_directories(tmp);
    platform.os = os;
    platform.env["TMPDIR"] = tmp;
    platform.fakeClock = true;
    scopedPlatform.emplace(platform);
    BuildInfo build;
    build.version = "1.5.9";
    build.hosts = {"web.test", "dl.test", "cdn.test", "site.test", "status.test"};
    config = launcherPatcherConfig(build, base, platform);
    serveMirrorList(mirrorBases);
}

void PatcherFixture::publish(const std::string& name, const std::string& content, const json::Json& dl,
                             const std::vector<std::string>& only) {
    std::string compressed = bzip2Compress(content);
    // Replaces the whole entry, so publishing a name again drops patches added to it earlier.
    manifest[name] = {{"only", only},
                      {"hash", sha1Hex(content)},
                      {"dl", dl},
                      {"compHash", sha1Hex(compressed)},
                      {"patches", json::Json::object()}};
    // A null dl means the file is downloaded under its own name.
    std::string dlName = dl.is_null() ? name : dl.get<std::string>();
    for (const auto& m : mirrorBases) server.serve(downloadUrl(m, dlName), compressed);
}

json::Json& PatcherFixture::addPatch(const std::string& name, const std::string& old, const std::string& next) {
    writeFile(outer.file("p.old"), old);
    writeFile(outer.file("p.new"), next);
    if (runCommand("bsdiff " + outer.file("p.old") + " " + outer.file("p.new") + " " + outer.file("p.patch")) != 0) {
        throw std::runtime_error("bsdiff failed");
    }
    std::string patch = readFile(outer.file("p.patch"));
    std::string compressed = bzip2Compress(patch);
    // The first 8 digits of the old content's SHA-1 keep patches from different versions of one
    // file apart: for f.bin and old content "abc", patches/f.bin.a9993e36.patch.bz2.
    std::string file = "patches/" + name + "." + sha1Hex(old).substr(0, 8) + ".patch.bz2";
    for (const auto& m : mirrorBases) server.serve(downloadUrl(m, file), compressed);
    auto& record = manifest[name]["patches"][sha1Hex(old)];
    record = {{"filename", file}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", sha1Hex(compressed)}};
    // Refers into the manifest itself, so a test can alter the record before the manifest is
    // served.
    return record;
}

void PatcherFixture::serveManifest() { server.serve(config.manifestUrl, manifest.dump()); }

void PatcherFixture::serveMirrorList(const json::Json& list) {
    server.serve(config.mirrorListSources.at(0), list.dump());
}

std::unique_ptr<Patcher> PatcherFixture::makePatcher() {
    serveManifest();
    // The factory captures this fixture, which must therefore outlive the patcher.
    return std::make_unique<Patcher>(madeConfig(), reports, [this](const http::ClientOptions& options) {
        server.lastOptions = options;
        return server.makeClient();
    });
}

PatcherConfig PatcherFixture::madeConfig() const {
    PatcherConfig made = config;
    made.platform = gamePlatform(base, platform);
    return made;
}

std::vector<ToWindow> PatcherFixture::drain() {
    std::vector<ToWindow> out;
    while (auto m = queue.tryTake()) out.push_back(*m);
    return out;
}

std::string PatcherFixture::installed(const std::string& name) const { return readFile(base + "/" + name); }

void PatcherFixture::install(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(base + "/" + name).parent_path());
    writeFile(base + "/" + name, content);
}

std::vector<std::string> PatcherFixture::entriesIn(const std::string& dir) const {
    std::vector<std::string> names;
    // Directories are listed too: a lone data/a.bin yields "data" and "data/a.bin".
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pkv::test
