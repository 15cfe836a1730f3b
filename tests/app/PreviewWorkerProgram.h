#pragma once

// What the preview test programs share: their entry point, which makes the program a preview
// worker like tovaline when it is started with "--preview-worker" (so the worker's start guard
// passes when a test launches the program itself), or, while TOVALINE_TEST_PREVIEW_PEER holds a
// script, a peer that answers as the script says; and the simulated desktop that such a worker
// sees through the desktop file.
//
// A peer script is a list of steps separated by ';'. The commands it reads are numbered from 1.
//   read                 read one command
//   progress I P         send a progress reply of phase P for command I
//   final I E            send a final reply with error E for command I
//   wait NAME            wait until the file NAME exists in the simulation folder
//   eof-check NAME       create the file NAME there when the input has ended already
//   eof NAME             read the input to its end, then create the file NAME there
//   garbage              send a frame whose body is no property list
//   oversized            send a length prefix beyond the 2 MiB limit
//   exit N               exit with status N at once
// After the last step the peer reads its input to the end, creates "peer-ended" and exits 0.

#include "SwitcherApp/PreviewWire.h"
#include "SwitcherApp/PreviewWorker.h"
#include "platform/posix/Process.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/SceneBuilder.h"
#include "tests/support/TempFolder.h"
#include "tovaline/SimulatedDesktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace previewtest {

inline constexpr const char* peerVariable = "TOVALINE_TEST_PREVIEW_PEER";

inline std::filesystem::path simulationFolder() {
    const char* folder = std::getenv("TOVALINE_SIM_DIR");
    return folder != nullptr ? folder : "";
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        if (part.find_first_not_of(' ') != std::string::npos) {
            parts.push_back(part);
        }
    }
    return parts;
}

inline void touch(const std::filesystem::path& file) {
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// Runs the peer script; never returns.
[[noreturn]] inline void runPeer(const std::string& script) {
    using SwitcherApp::PreviewReply;
    using SwitcherApp::PreviewWire;
    std::vector<std::uint64_t> serials;
    const auto serialOf = [&](const std::string& index) {
        const std::size_t i = std::stoul(index);
        return i >= 1 && i <= serials.size() ? serials[i - 1] : 0;
    };
    const auto reply = [](const PreviewReply& r) {
        if (PreviewWire::write(r, STDOUT_FILENO)) {
            ::_exit(2);
        }
    };
    for (const std::string& step : split(script, ';')) {
        std::istringstream words(step);
        std::string action;
        std::string a;
        std::string b;
        words >> action >> a >> b;
        if (action == "read") {
            auto received = PreviewWire::readCommand(STDIN_FILENO);
            if (!received.message) {
                ::_exit(3);
            }
            serials.push_back(received.message->serial);
        } else if (action == "progress") {
            reply(PreviewReply::progress(serialOf(a), std::stoll(b)));
        } else if (action == "final") {
            reply(PreviewReply::finalReply(serialOf(a), std::stoll(b)));
        } else if (action == "wait") {
            while (!std::filesystem::exists(simulationFolder() / a)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (action == "eof-check") {
            ::pollfd input{STDIN_FILENO, POLLIN, 0};
            char byte = 0;
            if (::poll(&input, 1, 0) == 1 && ::read(STDIN_FILENO, &byte, 1) == 0) {
                touch(simulationFolder() / a);
            }
        } else if (action == "eof") {
            char buffer[4096];
            while (platform::posix::readSome(STDIN_FILENO, buffer, sizeof buffer).value_or(0) > 0) {
            }
            touch(simulationFolder() / a);
        } else if (action == "garbage") {
            const std::string frame("\0\0\0\x05hello", 9);
            platform::posix::writeAll(STDOUT_FILENO, frame);
        } else if (action == "oversized") {
            const std::string prefix("\x00\x20\x00\x01", 4);
            platform::posix::writeAll(STDOUT_FILENO, prefix);
        } else if (action == "exit") {
            ::_exit(std::stoi(a));
        } else {
            ::_exit(4);
        }
    }
    char buffer[4096];
    while (platform::posix::readSome(STDIN_FILENO, buffer, sizeof buffer).value_or(0) > 0) {
    }
    touch(simulationFolder() / "peer-ended");
    ::_exit(0);
}

// Under ThreadSanitizer, a process pauses for a second as it exits; the test programs start and
// end many workers, which are these same programs.
extern "C" const char* __tsan_default_options() {
    return "atexit_sleep_ms=0";
}

// The entry point of a preview test program.
inline int testMain(int argc, char** argv) {
    if (const char* script = std::getenv(peerVariable);
        script != nullptr && argc == 2 &&
        std::string(argv[1]) == SwitcherApp::PreviewWorker::argument) {
        runPeer(script);
    }
    if (SwitcherApp::PreviewWorker::runIfRequested(
            argc, argv, SwitcherApp::SimulatedDesktop::workerFacilities)) {
        return 0;
    }
    // Tests write to workers that may have ended: the write fails instead of ending the test.
    platform::posix::ignoreBrokenPipeSignal();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// This test program's own executable.
inline std::string ownExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A test with its own simulation folder and a desktop that a worker sees through the desktop
// file. `makeDesktop` makes one display, the application "App" (pid 501) and its window 100,
// "Window", of 1000 × 500 points, in front; `scene` may add to it before the desktop is made.
class DesktopFileTest : public testsupport::TempFolderTest {
protected:
    static constexpr std::int32_t pid = 501;
    static constexpr std::uint32_t window = 100;

    void SetUp() override {
        TempFolderTest::SetUp();
        ::unsetenv(peerVariable);
    }

    void makeDesktop(const std::function<void(platform::sim::SceneBuilder&)>& scene = {}) {
        platform::sim::SceneBuilder builder;
        builder.display();
        builder.application("App");
        builder.window(pid, "Window", [](platform::sim::WindowSpec& w) {
            w.frame = {100, 100, 1000, 500};
        });
        if (scene) {
            scene(builder);
        }
        share(builder.desktop());
    }

    // Makes `shared` the desktop that workers see.
    void share(std::shared_ptr<platform::sim::Desktop> shared) {
        desktop = std::move(shared);
        ASSERT_TRUE(desktop);
        writer = std::make_unique<platform::sim::DesktopFileWriter>(desktop);
        ASSERT_TRUE(writer->writing());
    }

    bool editWindow(std::uint32_t number,
                    const std::function<void(platform::sim::WindowSpec&)>& edit) {
        return desktop->editWindow(number, edit);
    }
    bool editCapture(const std::function<void(platform::sim::ScreenCaptureSpec&)>& edit) {
        return desktop->editScreenCapture(edit);
    }

    // The lines of the capture log.
    std::vector<std::string> captureLines() const {
        return split(testsupport::readFile(folder() / "sim" / "captures.log"), '\n');
    }

    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::DesktopFileWriter> writer;
};

} // namespace previewtest
