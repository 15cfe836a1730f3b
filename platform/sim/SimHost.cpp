/*
 * Assembles the simulated Host over one Desktop and hands out repeatable identifiers. It also
 * finds the running program's bundle by reading the executable link and the Info file in the
 * executable's folder.
 */
#include "platform/sim/SimHost.h"

#include "platform/posix/JsonFile.h"
#include "platform/sim/SceneFile.h"

#include <cstdio>
#include <system_error>

namespace platform::sim {

std::string SequentialIdentifierSource::newIdentifier() {
    std::uint64_t n = 0;
    {
        std::lock_guard lock(mutex_);
        // The number is taken under the lock and formatted outside it, so concurrent callers each
        // get a distinct number.
        n = next_++;
    }
    char text[40];
    // The low 48 bits fill the 12 hex digits; for example, n = 26 gives
    // 00000000-0000-4000-8000-00000000001A.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX",
                  static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFULL));
    return text;
}

// Members are built in declaration order. desktop_ is filled before the facilities copy it, and
// screens_ and interfaceObjects_ exist before the members given them. host_ comes last and refers
// to all the others, and a null `identifiers` or `defaults` is replaced before host_ dereferences
// it.
SimHost::SimHost(Scheduler& scheduler, std::shared_ptr<Desktop> desktop, Bundle bundle,
                 std::unique_ptr<IdentifierSource> identifiers, std::unique_ptr<Defaults> defaults)
    : desktop_(std::move(desktop)), accessibility_(desktop_, scheduler),
      windowServer_(desktop_, scheduler), workspace_(desktop_, scheduler), screens_(desktop_),
      screenCapture_(desktop_, scheduler), bundle_(std::move(bundle)),
      identifiers_(identifiers ? std::move(identifiers)
                               : std::make_unique<SequentialIdentifierSource>()),
      interfaceObjects_(desktop_, scheduler, screens_), eventInput_(desktop_, scheduler.clock()),
      hotKeys_(desktop_, scheduler), memoryPressure_(desktop_),
      application_(interfaceObjects_, scheduler), menus_(interfaceObjects_, scheduler),
      defaults_(defaults ? std::move(defaults) : std::make_unique<MemoryDefaults>()),
      updater_(desktop_, scheduler, interfaceObjects_),
      host_{scheduler,      scheduler.clock(), accessibility_,  windowServer_,     workspace_,
            screens_,       bundle_,           *identifiers_,   interfaceObjects_, eventInput_,
            screenCapture_, hotKeys_,          memoryPressure_, *defaults_,        updater_} {}

Bundle loadBundle(const std::filesystem::path& folder) {
    Bundle bundle;
    bundle.folder = folder;
    const auto parsed = posix::readJSONFile(folder / Bundle::infoFileName, Bundle::infoFileLimit);
    // A missing, oversized or unreadable Info file, or one that is not a JSON object, leaves a
    // bundle with only its folder set.
    if (!parsed || !parsed->is_object()) {
        return bundle;
    }
    PropertyValue info = propertyFromJSON(*parsed);
    // Only the entries of a dictionary are kept as the bundle's information.
    if (auto* entries = info.dictionary()) {
        bundle.info = *entries;
    }
    return bundle;
}

std::filesystem::path executablePath() {
    std::error_code error;
    // Any error reading the link gives an empty path, and with it an empty folder for the
    // functions below.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable;
}

Bundle runningBundle() {
    std::filesystem::path executable = executablePath();
    // An empty executable path gives an empty parent, so the Info file is then looked up relative
    // to the current directory.
    Bundle bundle = loadBundle(executable.parent_path());
    bundle.executable = std::move(executable);
    return bundle;
}

std::filesystem::path executableFolder() {
    return executablePath().parent_path();
}

} // namespace platform::sim
