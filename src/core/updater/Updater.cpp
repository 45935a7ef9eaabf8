// SPDX-License-Identifier: Apache-2.0
#include "updater/Updater.h"

#include <QString>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "errors/Error.h"
#include "platform/FileSystem.h"
#include "settings/Settings.h"
#include "startup/Startup.h"

namespace pkv {
namespace updater_slots {

// WinSparkle's callbacks carry no context, so each entry point is a distinct function reading its
// hook and operation from a slot of its own. Named, not anonymous: Updater::Binding, a class with
// linkage, points to one.
struct Slot {
    // Null while the slot is unbound; callSlot then answers 0 without reading the operation.
    std::atomic<Updater*> hook{nullptr};
    std::atomic<Updater::Operation> operation{Updater::Operation::canShutdown};
    bool taken = false;  // guarded by slotMutex
};

}  // namespace updater_slots

namespace {

using updater_slots::Slot;
// The slots are shared by the whole process; an Updater takes one for each distinct key it wraps.
constexpr std::size_t kSlotsPerSignature = 8;

std::mutex slotMutex;
std::array<Slot, kSlotsPerSignature> intSlots;
std::array<Slot, kSlotsPerSignature> voidSlots;

// Runs on whichever thread WinSparkle calls from and takes no lock. The acquire load of the hook
// pairs with the release store in wrapCallback, so a non-null hook comes with the operation stored
// before it.
int callSlot(Slot& slot) {
    Updater* hook = slot.hook.load(std::memory_order_acquire);
    return hook ? hook->invoke(slot.operation.load(std::memory_order_acquire)) : 0;
}

// Each N yields a separate function with its own address, and that address alone tells which slot
// was called.
template <std::size_t N>
int intTrampoline() {
    return callSlot(intSlots[N]);
}

template <std::size_t N>
void voidTrampoline() {
    callSlot(voidSlots[N]);
}

template <std::size_t... N>
constexpr std::array<int (*)(), sizeof...(N)> intTrampolines(std::index_sequence<N...>) {
    return {&intTrampoline<N>...};
}

template <std::size_t... N>
constexpr std::array<void (*)(), sizeof...(N)> voidTrampolines(std::index_sequence<N...>) {
    return {&voidTrampoline<N>...};
}

// Entry i reads slot i of the matching array; wrapCallback relies on this when it pairs them by
// index.
constexpr auto kIntEntries = intTrampolines(std::make_index_sequence<kSlotsPerSignature>{});
constexpr auto kVoidEntries = voidTrampolines(std::make_index_sequence<kSlotsPerSignature>{});

std::u16string utf16(const std::string& utf8) {
    QString text = QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    // The size counts UTF-16 units, not UTF-8 bytes, and the copy outlives the temporary QString.
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Libraries whose clean-up is still due at exit. Never destroyed: it is read while the process ends.
std::mutex& cleanupMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::shared_ptr<const SparkleLibrary>>& pendingCleanups() {
    static auto* pending = new std::vector<std::shared_ptr<const SparkleLibrary>>;
    return *pending;
}

// Reached from both the exit hook and atexit. The swap empties the list under the lock, so a
// second call finds nothing and no library is cleaned up twice; the clean-ups themselves run with
// the lock released.
void runPendingCleanups() {
    std::vector<std::shared_ptr<const SparkleLibrary>> due;
    {
        std::lock_guard lock(cleanupMutex());
        due.swap(pendingCleanups());
    }
    for (const auto& sparkle : due) sparkle->cleanup();
}

extern "C" void runPendingCleanupsAtExit() { runPendingCleanups(); }

}  // namespace

// A native entry point bound to one hook and operation; frees its slot when the hook goes.
struct Updater::Binding {
    Slot* slot = nullptr;
    EntryPoint entry = nullptr;

    // Clearing the hook makes the entry point answer 0 if it is still called, and clearing taken
    // lets a later wrapCallback reuse the slot. Both change under slotMutex, which the search for
    // a free slot also holds.
    ~Binding() {
        std::lock_guard lock(slotMutex);
        slot->hook.store(nullptr, std::memory_order_release);
        slot->taken = false;
    }
};

Updater::Updater(MessageQueue& launcherToGui, std::shared_ptr<const SparkleLibrary> sparkle, const Settings& s)
    : launcherToGui_(launcherToGui), sparkle_(std::move(sparkle)) {
    appcastUrl_ = s.DefaultAppcast;
    // The pointer handed over belongs to a member string, as do those below; a temporary's would
    // dangle once this constructor moved on.
    sparkle_->set_appcast_url(appcastUrl_.c_str());

    company_ = utf16(kSparkleCompanyName);
    app_ = utf16(kSparkleAppName);
    version_ = utf16(s.Version);
    sparkle_->set_app_details(company_.c_str(), app_.c_str(), version_.c_str());

    publicKey_ = readPublicKeyText(s.resource_path(kSparklePublicKeyResource));
    sparkle_->set_dsa_pub_pem(publicKey_.c_str());

    // int_ must be named here: it selects an entry point that really returns int, which makes the
    // cast back to CanShutdownCallback valid.
    sparkle_->set_can_shutdown_callback(
        reinterpret_cast<SparkleLibrary::CanShutdownCallback>(wrapCallback(Operation::canShutdown, CType::int_)));
    sparkle_->set_shutdown_request_callback(wrapCallback(Operation::requestShutdown));
    sparkle_->init();
    // Registered only after init, so a constructor that throws earlier leaves no clean-up pending
    // for a library that was not initialised.
    cleanUpAtProcessExit(sparkle_);
}

// Defined here because destroying the cache needs the complete Binding type, which the header only
// declares.
Updater::~Updater() = default;

void Updater::checkForUpdates() { sparkle_->check_update_without_ui(); }

bool Updater::canShutdown() const { return true; }

// Ends nothing itself: closing is left to the reader of the queue.
void Updater::requestShutdown() { launcherToGui_.put(ExitWindow{}); }

int Updater::invoke(Operation operation) {
    switch (operation) {
        case Operation::canShutdown: return canShutdown() ? 1 : 0;
        case Operation::requestShutdown: requestShutdown(); return 0;
    }
    return 0;
}

Updater::EntryPoint Updater::wrapCallback(Operation operation, CType result, std::vector<CType> arguments) {
    Key key{operation, result, std::move(arguments)};
    // Held to the end, so two threads asking for the same key cannot take two slots. slotMutex is
    // taken inside it; keep that order.
    std::lock_guard cacheLock(cacheMutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second->entry;

    if (!key.arguments.empty()) throw Error("Native callbacks with arguments are not supported");
    bool returnsInt = result == CType::int_;
    auto& entrySlots = returnsInt ? intSlots : voidSlots;

    auto binding = std::make_unique<Binding>();
    {
        std::lock_guard slotLock(slotMutex);
        std::size_t i = 0;
        while (i < entrySlots.size() && entrySlots[i].taken) ++i;
        if (i == entrySlots.size()) throw Error("No free native entry point for a callback");
        entrySlots[i].taken = true;
        entrySlots[i].operation.store(operation, std::memory_order_release);
        // Stored last, because a non-null hook is what makes the slot live for callSlot.
        entrySlots[i].hook.store(this, std::memory_order_release);
        binding->slot = &entrySlots[i];
        // The int entry is stored under the common pointer type and must be cast back to its real
        // signature before it is called.
        binding->entry = returnsInt ? reinterpret_cast<EntryPoint>(kIntEntries[i]) : kVoidEntries[i];
    }
    // Read before the binding is moved into the cache.
    EntryPoint entry = binding->entry;
    cache_.emplace(std::move(key), std::move(binding));
    return entry;
}

// Counts distinct keys, not requests: 2 after construction, and still 2 if the same callbacks are
// wrapped again.
std::size_t Updater::cachedEntryPoints() const {
    std::lock_guard lock(cacheMutex_);
    return cache_.size();
}

std::string readPublicKeyText(const std::string& path) {
    std::string raw;
    try {
        raw = readWholeFile(path);
    } catch (const FileSystemError& e) {
        // Keeps the path and error number, so a caller can still tell the causes apart.
        throw FileSystemError(std::string("The update signing key cannot be read: ") + e.what(), path, e.errorNumber());
    }
    // Read as text: "\r\n" and a lone "\r" end a line like "\n".
    std::string text;
    // The text never grows: "a\r\nb\rc" (6 bytes) becomes "a\nb\nc" (5).
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            // Skips the second half of a "\r\n" pair, which would otherwise add an empty line; the
            // bounds test covers a "\r" at the very end.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return text;
}

void cleanUpAtProcessExit(std::shared_ptr<const SparkleLibrary> sparkle) {
    {
        std::lock_guard lock(cleanupMutex());
        pendingCleanups().push_back(std::move(sparkle));
    }
    // Registration happens once, and libraries added later simply join the list. Both routes are
    // needed: exitProcess ends in _Exit, which skips atexit handlers, and a plain exit does not
    // run the launcher's hooks.
    static std::once_flag registered;
    std::call_once(registered, [] {
        addExitHook(runPendingCleanups);
        std::atexit(runPendingCleanupsAtExit);
    });
}

}  // namespace pkv
