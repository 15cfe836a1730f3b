#pragma once

// A private folder for a benchmark program that runs the application's services: the
// simulation folder, the hot-key state file, the boot session and the XDG folders all point into
// it while it exists, so nothing of the user's is read or written.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace benchsupport {

class Sandbox {
public:
    Sandbox() {
        std::string base =
            (std::filesystem::temp_directory_path() / "tovaline-bench-XXXXXX").string();
        if (::mkdtemp(base.data()) == nullptr) {
            std::abort();
        }
        folder_ = base;
        std::ofstream(folder_ / "boot_id") << "3f9a6c1e-8b27-4d50-a1c3-7e2b9d4f6a08\n";
        ::setenv("TOVALINE_SIM_DIR", folder_.c_str(), 1);
        ::setenv("TOVALINE_SYMBOLIC_HOTKEYS", (folder_ / "symbolic-hotkeys").c_str(), 1);
        ::setenv("TOVALINE_BOOT_ID_FILE", (folder_ / "boot_id").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    }
    ~Sandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace benchsupport
