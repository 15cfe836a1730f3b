#pragma once

// A bundle that offers updates: copies of the programs of `binFolder` in `bundle`, with an
// Info.json of version 1.0 (build 1) whose update settings are all in order, and a feed in
// `simulationFolder` that offers version 1.1 (build 2). Shared by the tests and the benchmark
// that run an update with the real program.

#include <filesystem>
#include <fstream>

namespace testsupport {

inline std::filesystem::path makeUpdatableBundle(const std::filesystem::path& bundle,
                                                 const std::filesystem::path& simulationFolder,
                                                 const std::filesystem::path& binFolder) {
    std::filesystem::create_directory(bundle);
    for (const char* file : {"tovaline", "keystay", "libsymbolichotkeys.so"}) {
        std::filesystem::copy_file(binFolder / file, bundle / file);
    }
    std::ofstream(bundle / "Info.json")
        << R"({"CFBundleDisplayName": "Tovaline", "CFBundleShortVersionString": "1.0",
               "CFBundleVersion": "1", "UpdateFeedURL": "https://updates.example.com/feed",
               "UpdatePublicKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
               "UpdateAutomaticChecks": true, "UpdateAutomaticDownloads": true,
               "UpdateSystemProfiling": false, "UpdateSendsProfileInfo": false,
               "UpdateVerifiesBeforeExtraction": true})";
    std::ofstream(simulationFolder / "update-feed.json")
        << R"({"items": [{"version": "2", "shortVersion": "1.1"}]})";
    return bundle;
}

} // namespace testsupport
