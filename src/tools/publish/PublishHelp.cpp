// SPDX-License-Identifier: Apache-2.0
// pellwick-publish's --help and manual page, both made from the parts below so that neither misses an option.
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "HelpText.h"
#include "PublishOptions.h"

namespace pkv::publish {

// Keeps the command's options and explanations as tables and plain texts, and turns them into two
// documents: helpText() lays them out for a terminal, manPage() as roff source. A row here holds
// the short name, long name, argument and description, with nullptr where an option has no short
// name or takes no argument; both documents list the rows in this order. The texts carry no roff
// markup, because the terminal help would show it as it stands. This table is a vector built at
// program start, so neither function may be called from another file's static initialiser.
const std::vector<OptionHelp> kOptionHelp = {
    {nullptr, "--from", "OLD_DIR", "an older version players may have; repeat for more"},
    {nullptr, "--only", "PLATFORM[,PLATFORM]", "the platforms of every file (default: win32,win64,linux,darwin)"},
    {nullptr, "--only-for", "PATH=PLATFORM[,PLATFORM]",
     "the platforms of the file PATH, or of every file under the directory PATH/; repeat for more (the last that "
     "names a file wins)"},
    {nullptr, "--own-name", "PATH",
     "serve PATH's download under the file's own name, without .bz2: files/<SHA-1>/PATH"},
    {nullptr, "--allow-whole-downloads", nullptr,
     "publish although the live release's players get no patch for a file they have that changes (its tree is "
     "not among the --from trees): they download those files whole. Without it such a publish is refused"},
    {"-v", "--verbose", nullptr,
     "list every file of the live release that the new one drops (they stay on players' disks), not only the "
     "first few"},
    {nullptr, "--replace", nullptr,
     "publish over the release in OUT_DIR even when NEW_DIR has fewer than half of its file names (another "
     "game's, as it seems)"},
    {nullptr, "--dry-run", nullptr,
     "make and measure the release but write nothing (OUT_DIR is not even made): list, for the players of each "
     "--from version, every file they would download, as a patch or whole, with its size"},
    {nullptr, "--sign", "KEY_FILE",
     "sign the release with this Ed25519 private key (PEM, as openssl genpkey -algorithm ed25519 makes it): "
     "OUT_DIR/patchmanifest.txt.sig names the release's number, its expiry and the manifest's SHA-256, and "
     "launchers built with the public key take no manifest without it. With OUT_DIR alone, signs the live "
     "manifest anew (a new expiry, the next number) and publishes nothing"},
    {nullptr, "--release-number", "N",
     "with --sign: the release's number, above the live signed release's (default: one above it, or 1); launchers "
     "refuse a release numbered below one they have taken"},
    {nullptr, "--expires-in", "DAYS",
     "with --sign: launchers refuse the release this many days after signing (default 90, at most 3650); sign it "
     "anew before then"},
    {nullptr, "--jobs", "N",
     "threads to use, for a publish or a --check (default: one per processor it may run on: the affinity mask, "
     "lowered to the cgroup's CPU quota; a mirror is read over at most 6 connections)"},
    {nullptr, "--max-memory", "SIZE",
     "memory the patches made at once may take together, e.g. 512M or 4G (default: half of the machine's, or of "
     "the cgroup's memory limit when that is lower); a "
     "patch that needs more is not made, with a warning naming the file, and players download that file whole"},
    {nullptr, "--cache", "DIR",
     "keep what the publish verified in DIR/digests (default: $XDG_CACHE_HOME/pellwick-publish, else "
     "~/.cache/pellwick-publish): each file's SHA-1 with its size, times and inode, and each kept output's, so "
     "that an unchanged file is not read again. A file changed within the file system's time resolution of the "
     "cache's writing is read again. DIR/blocks/ holds where each block of a large download lies, so that the "
     "next version's download takes the blocks of the pieces it has unchanged instead of compressing them"},
    {nullptr, "--no-cache", nullptr, "keep nothing and read every file"},
    {nullptr, "--prune", "K",
     "instead of publishing, list what in OUT_DIR's files/ and patches/ none of the last K releases nor the live "
     "one names, with the kept manifests of older releases; removes nothing without --yes"},
    {nullptr, "--yes", nullptr, "with --prune: remove what it lists"},
    {nullptr, "--check", "OUT_DIR|URL",
     "instead of publishing, check a release: every download and patch its manifest names is there with the "
     "digests and sizes it states and decompresses, and each patch whose old version's download is there too makes the "
     "file; a URL is a mirror's base, read over HTTPS; repeat for more"},
    {nullptr, "--mirror-list", "FILE|URL",
     "check every mirror of this mirror list (a file, or a URL the launcher reads it from) as --check URL checks "
     "one"},
    {nullptr, "--manifest", "FILE|URL",
     "with --check: the manifest to check against (default: each target's own patchmanifest.txt); a target "
     "serving another manifest, or lacking a file, has not synced"},
    {nullptr, "--quick", nullptr,
     "with --check: check that each download and patch is there with the size the manifest states (else the size "
     "of its copy beside --manifest), without reading it: a mirror is asked by HEAD requests sent together, over at "
     "most 16 connections (as the launcher asks them) or one HTTP/2 connection. The manifest and its signed release "
     "document are still read whole. A file whose server answers HEAD with no size is read whole"},
    {nullptr, "--extra-ca", "FILE",
     "with --check: a PEM file of certificates trusted besides the system's (a staging server's)"},
    {nullptr, "--release-key", "FILE",
     "with --check: check each target's patchmanifest.txt.sig with this Ed25519 public key (PEM, as openssl pkey "
     "-pubout writes it); repeat for more keys. Without it the document is read and its digest and expiry checked, "
     "not its signature"},
    {"-h", "--help", nullptr, "show this help and exit"},
    {nullptr, "--version", nullptr, "show the version and exit"},
};

using tools::roffText;
using tools::wrapWords;

namespace {

// The command's forms as helpText() prints them, one entry to a line. manPage() does not read this
// array: its synopsis is written out there with bold and italic markup, so a new form of the
// command has to be added in both places. The comma after each entry matters, since two adjoining
// literals without one would silently become a single entry.
constexpr const char* kSynopsis[] = {
    "pellwick-publish [OPTION]... NEW_DIR OUT_DIR",
    "pellwick-publish --sign KEY_FILE [--release-number N] [--expires-in DAYS] OUT_DIR",
    "pellwick-publish --prune K [--yes] OUT_DIR",
    "pellwick-publish --check OUT_DIR|URL... [--quick] [--manifest FILE|URL] [--release-key FILE] [--jobs N]",
    "pellwick-publish [--check] --mirror-list FILE|URL [--quick] [--manifest FILE|URL] [--release-key FILE]"};

// One text without line breaks, joined by the compiler from adjoining literals, so a piece must
// end in a space where a word follows in the next. helpText() hands it to wrapWords() and
// manPage() to roffText().
constexpr const char* kSummary =
    "Publishes the game in NEW_DIR as a release in OUT_DIR: patchmanifest.txt, every file's bzip2 download, and "
    "BSDIFF40 patches from each older version given with --from. Serve OUT_DIR as a download mirror's base, and "
    "its patchmanifest.txt as the CDN's content/patchmanifest.txt.";

// Shared by both documents like the summary. The folder and file names in it are spelled out, not
// taken from constants such as kDownloadsDir that the publishing code uses, so a change of the
// layout has to be repeated here by hand. The same goes for the option names it mentions.
constexpr const char* kOutput =
    "Downloads go to files/NEW/<name>.bz2 and patches to patches/OLD-NEW/<name>.bsdiff.bz2 (OLD and NEW the "
    "SHA-1 of the old and the new file), so files of earlier releases in OUT_DIR stay valid until --prune removes "
    "them. Every download and patch is "
    "verified before patchmanifest.txt, written last, names it; each release's manifest is also kept in "
    "OUT_DIR/manifests/ for rolling back. One publish at a time runs in an OUT_DIR: another one started meanwhile "
    "waits for it (the lock is taken on OUT_DIR itself) and then reads the live manifest again, saying when another "
    "release went live meanwhile. A publish that gives the live release's players no patch for a file they have "
    "that changes (its tree is not among the --from trees) is refused, naming them, unless "
    "--allow-whole-downloads is given. Names that Windows cannot hold, or takes for one, are refused "
    "for files published for Windows, and so are names macOS takes for one. A patch whose bzip2 file is not "
    "smaller than the file's own download is not published.";

// What the operator must know beyond the command line: in the manual page only.
const std::vector<std::pair<const char*, std::vector<const char*>>> kOperatorSections = {
    {"SERVING A RELEASE",
     {"The launcher reads the manifest from https://CDN_HOST/content/patchmanifest.txt and the mirror list from "
      "the first of three sources that answers with JSON, whatever its status code: "
      "https://WEB_HOST/api/mirrors, then https://CDN_HOST/mirrors.txt, then https://DOWNLOAD_HOST/patches/ (the "
      "hosts the launcher is built with). A source that cannot be reached is passed over; one that answers with "
      "anything else, an HTML error page say, ends the search and fails the player's update, so each source must "
      "answer JSON or not at all.",
      "The mirror list is a JSON array of texts, the base URLs of the download mirrors in order of preference: "
      "[\"https://dl1.example.net/game/\", \"https://dl2.example.net/game/\"]. Every base must end in \"/\": "
      "the names in the manifest are resolved against it as relative references, and a base without the final "
      "\"/\" loses its last segment (https://dl1.example.net/game would serve files/... from "
      "https://dl1.example.net/files/...). A mirror that fails a request is not asked again during that update.",
      "Each mirror serves a copy of OUT_DIR at its base. Copy the downloads and patches to every mirror before the "
      "new patchmanifest.txt, and keep the previous release's files (--prune K with K of 2 or more) while a "
      "mirror or the CDN may still serve the previous manifest."}},
    {"SIGNED RELEASES",
     {"A launcher built with release keys (the build setting PKV_RELEASE_KEYS) takes a manifest only with the signed "
      "release document beside it, https://CDN_HOST/content/patchmanifest.txt.sig: signed by one of its keys, for "
      "the manifest's exact bytes, not expired, and numbered no lower than the newest release that installation "
      "has taken. Anything else fails the player's update before a file is touched. Serve the document with the "
      "manifest and copy both together; a launcher that fetches between the two copies fails once and succeeds "
      "at the next try.",
      "Make the key once and keep it away from the servers: openssl genpkey -algorithm ed25519 -out "
      "release-key.pem. Its public key, the base64 line of openssl pkey -in release-key.pem -pubout, goes into "
      "PKV_RELEASE_KEYS. To roll a key over, build launchers with both public keys, sign with the new key, and "
      "drop the old key from later builds.",
      "A signed release expires (--expires-in): sign the live manifest anew before then with pellwick-publish "
      "--sign KEY_FILE OUT_DIR. To roll back, copy a kept manifest from OUT_DIR/manifests/ over patchmanifest.txt "
      "and sign it anew the same way: launchers take it as the newer release it then is.",
      "The manifest and its document switch as one: both are written in full first, and when the manifest's "
      "rename fails after the document's, the previous document is put back, so the previous pair stays live; "
      "the publish says which pair is live."}},
    {"ROLLING BACK",
     {"Publishing the old tree again, with --from the tree of the release now live, gives that release's players "
      "patches back to the old files; it takes as long as a publish of those changes. Putting a kept manifest "
      "live is instant, but it names patches only from releases older than itself: every player of a newer "
      "release downloads each changed file whole."}},
    {"WHAT PLAYERS GET",
     {"The launcher starts the engine at the top of the installation, which is its working directory: PKVEngine "
      "on Linux and macOS, PKVEngine.exe on 32-bit Windows and PKVEngine64.exe on 64-bit Windows (PKVEngine.exe "
      "there too when the installation holds the file .use_32bit). Put it at the top of NEW_DIR under that name "
      "and keep each to its platforms with --only-for, e.g. --only-for PKVEngine64.exe=win64. A release holds one "
      "file per name, so Linux and macOS, which share the name PKVEngine, get the same file.",
      "File modes are not carried to players: the manifest has none. The launcher makes the engine executable "
      "for its owner on Linux and macOS and nothing else; another program or script of the game arrives as a "
      "plain file.",
      "A file dropped from a release stays on the disks of players who have it: the launcher updates only the "
      "files the manifest names and removes none. A file that must go has to be removed by the game itself, or "
      "kept in the release with harmless content.",
      "A player whose file has no patch from its version (no --from tree held that version, the patch needed more "
      "memory than --max-memory allows, or it was no smaller than the download) downloads the file whole. For the "
      "players of the live release the publish refuses that unless --allow-whole-downloads is given, and it "
      "lists the files a release drops and each patch left out."}},
};

// The codes are texts because they are just printed: these rows describe the exit status and do
// not set it. A new status needs its row here to appear in both documents, as the two loops over
// this array take whatever it holds.
constexpr std::pair<const char*, const char*> kExitStatus[] = {
    {"0", "published (or pruned, or checked and found whole)"},
    {"1", "failed: no manifest written (the prune removed nothing; the check found a problem)"},
    {"2", "wrong usage"},
};

// Handed to helpOptionRow() for each option, so that the rows share one layout. manPage() has no
// use for it, since roff sets its own indents.
constexpr std::size_t kOptionColumn = 31;

}  // namespace

// Returns the text and leaves the printing to the caller. The sections of kOperatorSections are
// left out here; a line near the end points to the manual page for them, so an operator rule added
// there does not show in --help.
std::string helpText() {
    std::string out = "Usage: ";
    // The first form continues the line that "Usage: " began. The later ones get seven spaces, the
    // width of "Usage: ", so that all the commands start in the same column; changing that word
    // means changing the spaces with it.
    for (std::size_t i = 0; i < std::size(kSynopsis); ++i)
        out += (i ? "       " : "") + std::string(kSynopsis[i]) + "\n";
    out += wrapWords(kSummary, 0) + "\n\n";
    // Nothing is added between the rows, so the line end of each has to come from helpOptionRow()
    // itself, unlike the wrapped paragraphs around this loop, which get theirs here.
    for (const auto& o : kOptionHelp)
        out += tools::helpOptionRow(o.shortName, o.longName, o.argument, o.text, kOptionColumn, 1);
    // The leading line break sets the paragraph off from the last option row.
    out += "\n" + wrapWords(kOutput, 0) + "\n\nHow to serve a release, and what players get: pellwick-publish(1).\n";
    out += "\nExit status:\n";
    // The row for 2 comes out as "  2  wrong usage".
    for (const auto& [code, text] : kExitStatus) out += "  " + std::string(code) + "  " + text + "\n";
    return out;
}

// Builds the page as one string of roff source. A roff request counts only at the start of a line,
// so each piece ends in a line break; a piece without one would turn the next heading into running
// text. The date is the caller's and no clock is read, so equal arguments give the same page. Both
// arguments go between double quotes in the title line as they are, so they must not contain a
// double quote.
std::string manPage(const std::string& version, const std::string& date) {
    std::string out =
        ".TH PELLWICK-PUBLISH 1 \"" + date + "\" \"pellwick-publish " + version + "\" \"User Commands\"\n";
    // The NAME section has the fixed form "name \- description" on one line, which whatis and
    // apropos index, so it should stay on one line. In roff "\-" prints a minus sign, where a bare
    // "-" may come out as a hyphen that cannot be pasted into a shell.
    out += ".SH NAME\npellwick\\-publish \\- make a Pellwick Oskaval release: manifest, downloads and patches\n";
    // Written by hand because the parts differ in type: bold for what is typed as it stands,
    // italic for what the user replaces. A .B request makes the rest of its own line bold, and the
    // following line is filled in after it, so "--sign" and KEY_FILE print side by side. The .br
    // between the forms starts a new output line; without it they would run together in one
    // paragraph.
    out +=
        ".SH SYNOPSIS\n.B pellwick\\-publish\n[\\fIOPTION\\fR]... \\fINEW_DIR\\fR \\fIOUT_DIR\\fR\n.br\n"
        ".B pellwick\\-publish \\-\\-sign\n\\fIKEY_FILE\\fR [\\fB\\-\\-release\\-number\\fR \\fIN\\fR] "
        "[\\fB\\-\\-expires\\-in\\fR \\fIDAYS\\fR] \\fIOUT_DIR\\fR\n.br\n"
        ".B pellwick\\-publish \\-\\-prune\n\\fIK\\fR [\\fB\\-\\-yes\\fR] \\fIOUT_DIR\\fR\n.br\n"
        ".B pellwick\\-publish \\-\\-check\n\\fIOUT_DIR\\fR|\\fIURL\\fR... [\\fB\\-\\-quick\\fR] "
        "[\\fB\\-\\-manifest\\fR "
        "\\fIFILE\\fR|\\fIURL\\fR] [\\fB\\-\\-release\\-key\\fR \\fIFILE\\fR]...\n.br\n"
        ".B pellwick\\-publish\n[\\fB\\-\\-check\\fR] \\fB\\-\\-mirror\\-list\\fR \\fIFILE\\fR|\\fIURL\\fR "
        "[\\fB\\-\\-quick\\fR] [\\fB\\-\\-manifest\\fR \\fIFILE\\fR|\\fIURL\\fR] "
        "[\\fB\\-\\-release\\-key\\fR \\fIFILE\\fR]...\n";
    // The two shared texts pass through roffText() because they are plain text, while the requests
    // around them are roff already and must not. The OPTIONS heading closing this piece belongs to
    // the entries added next.
    out += ".SH DESCRIPTION\n" + roffText(kSummary) + "\n.PP\n" + roffText(kOutput) + "\n.SH OPTIONS\n";
    // The same table in the same order as in helpText(), but with no column or indent to pass.
    for (const auto& o : kOptionHelp) out += tools::manOptionEntry(o.shortName, o.longName, o.argument, o.text);
    for (const auto& [title, paragraphs] : kOperatorSections) {
        // The title goes in without roffText(), so a new one must be plain words with nothing that
        // roff treats as special.
        out += std::string(".SH ") + title + "\n";
        // The separator goes between paragraphs, not before the first, which follows its heading
        // directly: the four paragraphs of SIGNED RELEASES get three .PP requests, the single one
        // of ROLLING BACK none.
        for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? ".PP\n" : "") + roffText(paragraphs[i]) + "\n";
    }
    out += ".SH EXIT STATUS\n";
    // .TP takes the next line as the tag and indents what follows, so the code must stand on a
    // line of its own: ".TP", ".B 2", "wrong usage".
    for (const auto& [code, text] : kExitStatus) out += ".TP\n.B " + std::string(code) + "\n" + roffText(text) + "\n";
    // .BR sets its arguments in bold and roman by turns and joins them without a space. The space
    // before "(1)" therefore does not print; it makes the section number a second argument, in
    // roman.
    out += ".SH SEE ALSO\n.BR pellwick\\-patch (1)\n";
    return out;
}

}  // namespace pkv::publish
