#pragma once

// Runs the tovaline program as a user starts it and reads what it prints: the fixture of the
// end-to-end tests.

#include "platform/posix/Process.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UpdatableBundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

using namespace platform::posix;

inline const std::string program = std::string(TOVALINE_BIN_DIR) + "/tovaline";

struct ProgramRun {
    ExitStatus status;
    std::string output;
    std::string errors;
};

// Runs the program (the build's own, or `executable`) with `input` on its standard input (small
// enough for a pipe's buffer).
inline ProgramRun runTovaline(std::vector<std::string> arguments, const std::string& input = "",
                              const std::string& executable = program) {
    auto output = makePipe();
    auto errors = makePipe();
    auto typed = makePipe();
    EXPECT_TRUE(output.has_value() && errors.has_value() && typed.has_value());
    EXPECT_TRUE(writeAll(typed->write.get(), input));
    typed->write.reset();
    arguments.insert(arguments.begin(), executable);
    SpawnRequest request(executable, arguments);
    request.standardInput = typed->read.get();
    request.standardOutput = output->write.get();
    request.standardError = errors->write.get();
    const Spawned child = spawnProcess(request);
    EXPECT_TRUE(child) << "spawn: " << child.error;
    typed->read.reset();
    output->write.reset();
    errors->write.reset();
    ProgramRun run;
    // Standard error stays small; reading it after standard output cannot block the child.
    run.output = readToEnd(output->read.get(), 1 << 20).value_or("");
    run.errors = readToEnd(errors->read.get(), 1 << 20).value_or("");
    run.status = reapChild(child.pid, true).status;
    return run;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// A printed line without its "[S.SS] " time.
inline std::string untimed(const std::string& line) {
    static const std::regex time(R"(^\[[0-9]+\.[0-9]{2}\] )");
    std::smatch found;
    return std::regex_search(line, found, time) ? found.suffix().str() : "(no time) " + line;
}

// Whether a running process's command line names `folder` (keystay names its lease file there).
inline bool processNames(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            name == std::to_string(::getpid())) {
            continue;
        }
        std::string command = testsupport::readFile(entry.path() / "cmdline");
        if (command.find(folder.string()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether a file named `name` lies anywhere under `folder`.
inline bool holdsFile(const std::filesystem::path& folder, const std::string& name) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == name) {
            return true;
        }
    }
    return false;
}

// The program started in the background with its standard output on a pipe, read as it comes:
// for tests that act on the running program (a signal) once it has printed something.
class StartedProgram {
public:
    explicit StartedProgram(const std::string& executable = program) {
        auto pipe = makePipe();
        EXPECT_TRUE(pipe.has_value());
        SpawnRequest request(executable, {executable});
        request.standardOutput = pipe->write.get();
        const Spawned child = spawnProcess(request);
        EXPECT_TRUE(child) << "spawn: " << child.error;
        pid_ = child.pid;
        output_ = std::move(pipe->read);
    }
    ~StartedProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reapChild(pid_, true);
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    // What it printed so far.
    const std::string& printed() const { return printed_; }
    // Reads until `text` was printed (true) or `seconds` passed or the output ended (false).
    bool readUntil(const std::string& text, double seconds = 30) {
        const auto limit = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        while (printed_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd readable{output_.get(), POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) >
                0) {
                char buffer[4096];
                const ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
                if (count <= 0) {
                    return false;
                }
                printed_.append(buffer, static_cast<std::size_t>(count));
            }
        }
        return true;
    }
    void signal(int number) const { ASSERT_EQ(::kill(pid_, number), 0); }
    // Reads the rest of the output and waits for the program's end.
    ExitStatus finish() {
        printed_ += readToEnd(output_.get(), 1 << 20).value_or("");
        const ExitStatus status = reapChild(pid_, true).status;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    UniqueFd output_;
    std::string printed_;
};

class ProgramTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("TOVALINE_LOG", "stderr", 1); // the log lines come back on standard error
        ::unsetenv("TOVALINE_SIM_SCENE");
        ::unsetenv("TOVALINE_SIM_SCRIPT");
        // keystay leases Command-Tab for this boot session.
        testsupport::writeFile(path("boot_id"), "b7d2c1e0-5a3f-4e21-9c44-0f6a8d2e7b15\n");
    }
    // Runs the program on a scene of one display with these applications and windows (the
    // contents of the two JSON arrays), with a script that ends at once.
    ProgramRun runOnScene(const std::string& applications, const std::string& windows) {
        const auto scene = folder() / "scene.json";
        std::ofstream(scene) << R"({"schema": 1, "displays": [{}], "applications": [)"
                             << applications << R"(], "windows": [)" << windows << "]}";
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        ::setenv("TOVALINE_SIM_SCRIPT", script("").c_str(), 1);
        return runTovaline({});
    }
    // A script file in the folder with these lines.
    std::filesystem::path script(const std::string& text) {
        const auto file = folder() / "script.txt";
        testsupport::writeFile(file, text);
        return file;
    }
    // A copy of the programs whose bundle offers updates, and a feed with version 1.1 (build 2).
    std::filesystem::path updatableBundle() {
        return testsupport::makeUpdatableBundle(folder() / "bundle", path("sim"), TOVALINE_BIN_DIR);
    }
    // The pids of the lines that log a start.
    static std::vector<std::string> starts(const std::string& errors) {
        std::vector<std::string> pids;
        for (const std::string& line : lines(errors)) {
            if (line.ends_with("Tovaline started")) {
                pids.push_back(line.substr(0, line.find(']')));
            }
        }
        return pids;
    }
    // The running keystay of this test's folder (it names its lease file there); -1 for none.
    pid_t keystay() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string command = testsupport::readFile(entry.path() / "cmdline");
            if (command.find(folder().string()) != std::string::npos &&
                command.find("shortcut-lease") != std::string::npos) {
                return static_cast<pid_t>(std::stoi(name));
            }
        }
        return -1;
    }
    // What the hot-key state file holds at the end: "1.1." when Command-Tab is the system's.
    std::string hotKeys() const {
        const std::string text = testsupport::readFile(folder() / "symbolic-hotkeys");
        return text.empty() ? "1.1." : text;
    }
};

// The printed lines without their times that `keep` accepts, in order.
inline std::vector<std::string> untimedLines(const std::string& output,
                                             const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> kept;
    for (const std::string& line : lines(output)) {
        if (line.starts_with("[") && keep(untimed(line))) {
            kept.push_back(untimed(line));
        }
    }
    return kept;
}

// The cards of the panel printed at `at` (the offset of its "panel:" line), each as its
// application and title, in the order the grid shows them.
inline std::vector<std::string> panelCards(const std::string& output, std::size_t at) {
    static const std::regex box(R"([|#] (.{24}) [|#])");
    std::vector<std::string> cards;
    std::vector<std::string> applications; // of the row of boxes being read
    std::size_t inBox = 0;                 // the line in the boxes, 0 on their borders
    const std::vector<std::string> grid = lines(output.substr(output.find('\n', at) + 1));
    for (const std::string& line : grid) {
        if (line.starts_with("[")) {
            break;
        }
        std::vector<std::string> texts;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), box);
             it != std::sregex_iterator(); ++it) {
            const std::string text = (*it)[1].str();
            texts.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
        }
        inBox = texts.empty() ? 0 : inBox + 1;
        if (inBox == 1) {
            applications = texts;
        } else if (inBox == 2) {
            for (std::size_t i = 0; i < texts.size() && i < applications.size(); ++i) {
                cards.push_back(applications[i] + " \"" + texts[i] + "\"");
            }
        }
    }
    return cards;
}

} // namespace e2e
