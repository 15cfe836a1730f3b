// Black-box tests of keystay: each starts the real program on pipes, with its own lease file,
// hot-key state file and boot session, and checks the status byte, the exit code, the hot keys
// and the lease.

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the keystay executable as a child process and checks what it leaves behind. Keystay forks
// the program with its three standard descriptors on pipes. It lets a test write input bytes, read
// the one status byte, poll for the exit code and drain standard error, and it kills and reaps the
// child on destruction if it still runs. KeystayTest gives each test a temporary folder holding
// the boot session file, the lease and the hot-key state file, with helpers that read and write
// them and check the suspended and finished states. Parameterized suites feed tables of cases
// through those helpers, naming each test by its case's name field.
const fs::path keystayProgram = fs::path(TOVALINE_BIN_DIR) / "keystay";
const fs::path hotKeyLayer = fs::path(TOVALINE_BIN_DIR) / "libsymbolichotkeys.so";

// Generous, so that sanitizer builds on a busy machine pass; the cases that measure the silence
// limit check a window around 8 s instead.
constexpr auto exitTimeout = 20s;

// Ways to start the child differently; the defaults start the built program with all three
// descriptors on pipes and with inherited signal handling.
struct LaunchOptions {
    fs::path program = keystayProgram;
    bool withoutInput = false;  // start with descriptor 0 closed
    bool withoutOutput = false; // start with descriptor 1 closed
    bool termIgnored = false;   // start with SIGTERM inherited as ignored
    // Files may grow to at most this many bytes (a larger write comes back short).
    std::optional<rlim_t> fileSizeLimit;
};

// One running keystay with pipes on its standard input, output and error.
class Keystay {
public:
    // Builds argv from the program path followed by the arguments, forks, and in the child points
    // descriptors 0, 1 and 2 at the pipes before exec. A pipe failure records a test failure and
    // leaves every member at -1, so the destructor then does nothing.
    explicit Keystay(const std::vector<std::string>& arguments, const LaunchOptions& options = {}) {
        int input[2], output[2], errors[2];
        // O_CLOEXEC keeps the original pipe ends out of the exec'd program, while the dup2 copies
        // on 0, 1 and 2 carry no close-on-exec flag, so only those survive exec; this is what lets
        // the parent see end-of-file later.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
            ::pipe2(errors, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        // The strings must outlive argv, whose pointers point into them; both live until exec in
        // the child and until the end of the constructor in the parent.
        std::vector<std::string> words{options.program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        // The child either execs or exits with 127 when exec fails; 127 is none of the codes the
        // tests expect, so a program that cannot start shows up as a mismatched exit code.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(errors[1], STDERR_FILENO);
            // Closed after dup2, so the program starts with descriptor 0 free rather than on the
            // pipe.
            if (options.withoutInput) {
                ::close(STDIN_FILENO);
            }
            if (options.withoutOutput) {
                ::close(STDOUT_FILENO);
            }
            if (options.termIgnored) {
                ::signal(SIGTERM, SIG_IGN);
            }
            // SIGXFSZ is ignored before the limit is set, so a write past the limit fails or comes
            // back short instead of killing the child; the soft and hard limits are equal.
            if (options.fileSizeLimit) {
                const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
                ::signal(SIGXFSZ, SIG_IGN);
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        ::close(errors[1]);
        // The parent keeps only the write end of input and the read ends of output and errors;
        // with the other ends closed here, it sees end-of-file on output and errors once the child
        // has closed its copies.
        input_ = input[1];
        output_ = output[0];
        errors_ = errors[0];
        // Checked only after the closes and stores, so the descriptors are still released by the
        // destructor when fork failed; pid_ stays negative, so no kill is attempted.
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }

    Keystay(const Keystay&) = delete;
    Keystay& operator=(const Keystay&) = delete;

    // Kills only a child not yet reaped: once exit_ holds a code, the pid has been waited for and
    // may already belong to another process.
    ~Keystay() {
        if (pid_ > 0 && !exit_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Descriptors already closed, such as an input ended with closeInput, are -1 and skipped.
        for (int fd : {input_, output_, errors_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // A short or failed write fails the test but returns only from send, not from the calling
    // test.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The program sees end-of-file on its standard input; setting -1 keeps the destructor from
    // closing the descriptor a second time.
    void closeInput() {
        ::close(input_);
        input_ = -1;
    }

    void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }

    // The status byte, or none when standard output ended without one.
    std::optional<char> status(std::chrono::milliseconds timeout = exitTimeout) {
        // poll reports the pipe readable both when a byte waits and when the write end is closed,
        // so one wait covers both outcomes; the default 20 s becomes a poll of 20000 ms.
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            ADD_FAILURE() << "no status byte and no end of output in time";
            return std::nullopt;
        }
        char byte = 0;
        // A read of 0 bytes means standard output ended without a byte; a failed read also yields
        // none.
        return ::read(output_, &byte, 1) == 1 ? std::optional<char>(byte) : std::nullopt;
    }

    // The exit code (128 + the signal for a killed process), or none while it still runs.
    std::optional<int> exitCode(std::chrono::milliseconds timeout = exitTimeout) {
        // Polls waitpid with WNOHANG every 5 ms until the deadline, so a timeout of 0 makes
        // exactly one check. The result is cached in exit_, so later calls return it without
        // waiting on a child already reaped.
        const auto deadline = Clock::now() + timeout;
        while (!exit_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                // A normal exit gives its status, and a signal gives 128 plus its number: SIGKILL,
                // 9, becomes 137.
                exit_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else if (Clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return exit_;
    }

    // A single non-blocking check; when the child has ended, this also reaps it and stores its
    // code.
    bool running() { return !exitCode(0ms).has_value(); }

    // What it wrote to standard error; call after it exited.
    std::string errors() {
        // Reads until end-of-file, which comes only once every write end of the error pipe is
        // closed; called while the program still runs, it blocks until then.
        std::string text;
        char chunk[256];
        ssize_t got;
        while ((got = ::read(errors_, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    // Empty until the child has been reaped; only exitCode sets it.
    std::optional<int> exit_;
};

constexpr const char* thisBoot = "6c1f0b9e-2d47-4a88-9e31-5b7f00c2d4aa";

// The 68-byte lease: the boot session zero-padded to 64 bytes, then the state, little-endian.
std::string leaseRecord(const std::string& boot, std::uint32_t state) {
    // Example: state 3 appends the bytes 03 00 00 00 after 64 bytes of boot text and zeros, 68
    // bytes in all. A boot text longer than 64 bytes is cut to 64.
    std::string record = boot;
    record.resize(64, '\0');
    for (int i = 0; i < 4; ++i) {
        record.push_back(static_cast<char>((state >> (8 * i)) & 0xFF));
    }
    return record;
}

// Table cases print and name their tests by their `name`.
template <class Case>
requires requires(const Case& tableCase) {
    tableCase.name;
}
// Found by argument-dependent lookup for every case type in this namespace that has a name member,
// so GoogleTest messages show the case name instead of raw bytes.
void PrintTo(const Case& tableCase, std::ostream* out) {
    *out << tableCase.name;
}
// Test name generator for the suites below; every case name in the tables is made of letters only,
// as GoogleTest test names allow.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

class KeystayTest : public testsupport::TempFolderTest {
protected:
    // Each test starts with a boot session file holding thisBoot plus a newline; the
    // BootSessionFile cases replace or remove it.
    void SetUp() override {
        TempFolderTest::SetUp();
        testsupport::writeFile(path("boot_id"), std::string(thisBoot) + "\n");
    }

    fs::path lease() const { return path("lease"); }
    fs::path hotKeysFile() const { return path("symbolic-hotkeys"); }
    // Holds two pairs of characters, one pair per key: the first character of a pair is '1' when
    // the key is on and '0' when off. Going by the RefusingHotKeys outcomes, the second character
    // chooses how the layer treats writes to that key, with '.' meaning normally.
    std::string hotKeys() const { return testsupport::readFile(hotKeysFile()); }
    void setHotKeys(const std::string& bytes) const {
        testsupport::writeFile(hotKeysFile(), bytes);
    }
    std::string leaseContent() const { return testsupport::readFile(lease()); }
    // Replaces the mode with owner read and write only, because a lease readable or writable by
    // group or others is refused with exit 4.
    void setLease(const std::string& bytes) const {
        testsupport::writeFile(lease(), bytes);
        fs::permissions(lease(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    // Starts keystay on the lease with its input already closed and returns its exit code.
    int runOnce(const LaunchOptions& options = {}, std::optional<char>* status = nullptr) {
        // The lease path is the only argument. Input is closed before the status read, so a
        // program that suspends the keys sees end-of-file at once and restores them.
        Keystay keystay({lease().string()}, options);
        keystay.closeInput();
        const auto byte = keystay.status();
        if (status != nullptr) {
            *status = byte;
        }
        // Reached after the status byte or the end of output; the method returns -1 when the
        // program did not exit in time.
        const auto code = keystay.exitCode();
        EXPECT_EQ(keystay.errors(), "");
        return code.value_or(-1);
    }

    // Waits for the status byte of a keystay that now holds the hot keys off.
    void expectSuspended(Keystay& keystay) {
        // Status '1', both keys off ('0.0.') and the program still running make up the suspended
        // state.
        EXPECT_EQ(keystay.status(), '1');
        EXPECT_EQ(hotKeys(), "0.0.");
        EXPECT_TRUE(keystay.running());
    }

    // Ends a waiting keystay by closing its input and checks the clean finish.
    void expectCleanEnd(Keystay& keystay, const std::string& restoredHotKeys = "1.1.") {
        // A clean end keeps the lease file but empties it to zero bytes, and puts the hot keys
        // back as restoredHotKeys, by default both on.
        keystay.closeInput();
        EXPECT_EQ(keystay.exitCode(), 0);
        EXPECT_EQ(keystay.errors(), "");
        EXPECT_EQ(hotKeys(), restoredHotKeys);
        EXPECT_TRUE(fs::exists(lease()));
        EXPECT_EQ(fs::file_size(lease()), 0u);
    }
};

// --- The command line --------------------------------------------------------------------------

TEST_F(KeystayTest, WrongArgumentCountExitsTwoWithoutTouchingAnything) {
    // Zero arguments and two arguments are each refused with exit 2, no status byte and nothing on
    // standard error; afterwards neither the lease nor the hot-key file may exist.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {lease().string(), lease().string()}}) {
        Keystay keystay(arguments);
        keystay.closeInput();
        EXPECT_EQ(keystay.status(), std::nullopt);
        EXPECT_EQ(keystay.exitCode(), 2) << arguments.size() << " arguments";
        EXPECT_EQ(keystay.errors(), "");
    }
    EXPECT_FALSE(fs::exists(lease()));
    EXPECT_FALSE(fs::exists(hotKeysFile()));
}

// --- Leases that are refused (exit 4) ----------------------------------------------------------

struct RefusedLeaseCase {
    const char* name;
    // Builds the refused lease in the test folder; it is null and never called when heldByAnother
    // is set.
    void (*prepare)(const fs::path& folder, const fs::path& lease);
    // The case is skipped unless the effective user id is 0.
    bool needsRoot = false;
    // A live keystay holds the lease instead of a prepared file.
    bool heldByAnother = false;
};

class RefusedLease : public KeystayTest, public ::testing::WithParamInterface<RefusedLeaseCase> {};

TEST_P(RefusedLease, ExitsFourWithoutTouchingTheHotKeys) {
    const RefusedLeaseCase& refused = GetParam();
    if (refused.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file another owner needs root";
    }
    // The holder suspends the keys first, so the refused run must leave them at '0.0.' and the
    // holder must still end cleanly afterwards.
    std::optional<Keystay> holder;
    if (refused.heldByAnother) {
        holder.emplace(std::vector<std::string>{lease().string()});
        expectSuspended(*holder);
    } else {
        // Starting from '1.0.', any suspend or restore by the refused run would show up as a
        // change.
        setHotKeys("1.0.");
        refused.prepare(folder(), lease());
    }
    const std::string hotKeysBefore = hotKeys();
    // is_regular_file follows symbolic links, so for SymbolicLink this reads the target's empty
    // content; a directory, fifo or dangling link gives an empty string.
    const std::string leaseBefore = fs::is_regular_file(lease()) ? leaseContent() : "";
    const bool targetExisted = fs::exists(folder() / "target");

    std::optional<char> status;
    EXPECT_EQ(runOnce({}, &status), 4);
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(hotKeys(), hotKeysBefore);
    if (fs::is_regular_file(lease())) {
        EXPECT_EQ(leaseContent(), leaseBefore);
    }
    // For the dangling link, following it would create the target; for the other link, following
    // it would write through into the target.
    EXPECT_EQ(fs::exists(folder() / "target"), targetExisted); // a link is never followed
    EXPECT_EQ(testsupport::readFile(folder() / "target"), "");

    if (holder) {
        expectCleanEnd(*holder);
    }
}

// An empty file with mode 0600, the form of lease that keystay accepts; each case below then
// spoils one property of it.
void makePrivateFile(const fs::path& file) {
    testsupport::writeFile(file, "");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
}

// Each initializer lists the name, prepare, needsRoot and heldByAnother fields in that order; the
// last case sets only heldByAnother.
INSTANTIATE_TEST_SUITE_P(
    Keystay, RefusedLease,
    ::testing::Values(RefusedLeaseCase{"SymbolicLink",
                                       [](const fs::path& folder, const fs::path& lease) {
                                           makePrivateFile(folder / "target");
                                           fs::create_symlink(folder / "target", lease);
                                       }},
                      RefusedLeaseCase{"Directory",
                                       [](const fs::path&, const fs::path& lease) {
                                           fs::create_directory(lease);
                                           fs::permissions(lease, fs::perms::owner_all,
                                                           fs::perm_options::replace);
                                       }},
                      RefusedLeaseCase{"Fifo",
                                       [](const fs::path&, const fs::path& lease) {
                                           ASSERT_EQ(::mkfifo(lease.c_str(), 0600), 0);
                                       }},
                      RefusedLeaseCase{"ReadableByOthers",
                                       [](const fs::path&, const fs::path& lease) {
                                           makePrivateFile(lease);
                                           fs::permissions(lease, fs::perms::others_read,
                                                           fs::perm_options::add);
                                       }},
                      RefusedLeaseCase{"WritableByGroup",
                                       [](const fs::path&, const fs::path& lease) {
                                           makePrivateFile(lease);
                                           fs::permissions(lease, fs::perms::group_write,
                                                           fs::perm_options::add);
                                       }},
                      RefusedLeaseCase{"SecondHardLink",
                                       [](const fs::path& folder, const fs::path& lease) {
                                           makePrivateFile(lease);
                                           // Leaves the lease with a link count of two.
                                           fs::create_hard_link(lease, folder / "second-link");
                                       }},
                      RefusedLeaseCase{"DanglingSymbolicLink",
                                       [](const fs::path& folder, const fs::path& lease) {
                                           fs::create_symlink(folder / "target", lease);
                                       }},
                      RefusedLeaseCase{"AnotherOwner",
                                       [](const fs::path&, const fs::path& lease) {
                                           makePrivateFile(lease);
                                           ASSERT_EQ(::chown(lease.c_str(), 65534, 65534), 0);
                                       },
                                       true},
                      RefusedLeaseCase{"LockedByAnotherKeystay", nullptr, false, true}),
    caseName);

// --- The lease held and ended ------------------------------------------------------------------

TEST_F(KeystayTest, SuspendsUntilInputEndsThenRestoresAndEmptiesTheLease) {
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    // Both keys were on, so the saved state is 3, one bit per key.
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 3));
    // Bytes other than x keep the wait going: 200 ms later the program still runs with the keys
    // off.
    keystay.send("hh");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(keystay.running());
    EXPECT_EQ(hotKeys(), "0.0.");
    expectCleanEnd(keystay);
}

TEST_F(KeystayTest, ByteXEndsTheWaitAtOnce) {
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    // Although the input stays open, the x among these bytes ends the wait, so the exit comes well
    // inside 5 s.
    keystay.send("hh-x-h"); // the input stays open
    EXPECT_EQ(keystay.exitCode(5s), 0);
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_EQ(fs::file_size(lease()), 0u);
}

TEST_F(KeystayTest, KeepAliveBytesHoldTheLeasePastTheSilenceLimit) {
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    for (int beat = 0; beat < 6; ++beat) { // 12 s, half again the silence limit
        std::this_thread::sleep_for(2s);
        // Each beat waits 2 s, well under the 8 s limit, before the check; the 12 s in all pass
        // the limit, so only the bytes can have kept the program alive.
        ASSERT_TRUE(keystay.running()) << "ended after " << beat * 2 + 2 << " s";
        keystay.send("h");
    }
    EXPECT_EQ(hotKeys(), "0.0.");
    expectCleanEnd(keystay);
}

TEST_F(KeystayTest, EightSecondsOfSilenceEndTheWait) {
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    const auto start = Clock::now();
    // The 20 s wait leaves room past the window; counted from the suspension, the exit must land
    // in [7.5 s, 14 s) around the 8 s silence limit.
    EXPECT_EQ(keystay.exitCode(20s), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 7500ms);
    EXPECT_LT(waited, 14s);
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_EQ(fs::file_size(lease()), 0u);
}

// --- Signals -----------------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int number;
    bool inheritedIgnored;
};

class PendingSignal : public KeystayTest, public ::testing::WithParamInterface<SignalCase> {};

// A signal never kills keystay: it ends the wait at the next input.
TEST_P(PendingSignal, EndsTheWaitAfterTheNextByte) {
    // inheritedIgnored starts the child with SIGTERM already set to SIG_IGN.
    LaunchOptions options;
    options.termIgnored = GetParam().inheritedIgnored;
    Keystay keystay({lease().string()}, options);
    expectSuspended(keystay);
    // After 300 ms the program must still run with the keys off; only the byte sent next ends the
    // wait.
    keystay.signal(GetParam().number);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(keystay.running());
    EXPECT_EQ(hotKeys(), "0.0.");
    keystay.send("h");
    EXPECT_EQ(keystay.exitCode(5s), 0);
    EXPECT_EQ(keystay.errors(), "");
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_EQ(fs::file_size(lease()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keystay, PendingSignal,
                         ::testing::Values(SignalCase{"Hangup", SIGHUP, false},
                                           SignalCase{"Interrupt", SIGINT, false},
                                           SignalCase{"Terminate", SIGTERM, false},
                                           SignalCase{"TerminateInheritedIgnored", SIGTERM, true}),
                         caseName);

TEST_F(KeystayTest, TerminateWithoutInputEndsTheWaitAtTheSilenceLimit) {
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    // With no input sent, the pending SIGTERM does not end the wait early; the exit still lands in
    // the silence-limit window.
    const auto start = Clock::now();
    keystay.signal(SIGTERM);
    EXPECT_EQ(keystay.exitCode(20s), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 7500ms);
    EXPECT_LT(waited, 14s);
    EXPECT_EQ(hotKeys(), "1.1.");
}

// --- Stale leases ------------------------------------------------------------------------------

TEST_F(KeystayTest, KilledKeystayIsRepairedByTheNextRunOfTheSameBoot) {
    setHotKeys("1.0."); // Command-Shift-Tab was off before
    {
        Keystay killed({lease().string()});
        expectSuspended(killed);
        // SIGKILL cannot be caught, so the program leaves the keys off behind it, along with its
        // lease of state 1, where only the first key was on.
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.exitCode(), 128 + SIGKILL);
    }
    EXPECT_EQ(hotKeys(), "0.0.");
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 1));

    Keystay next({lease().string()});
    expectSuspended(next);
    // The next run first restores '1.0.' from the stale lease, so the state it saves is 1 again,
    // not 0 from the keys it found off.
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 1));
    expectCleanEnd(next, "1.0.");
}

TEST_F(KeystayTest, StaleStateTwoIsRestoredAndSavedAgain) {
    // State 2 has only the second bit set: the restore turns the second key on, giving '0.1.', and
    // the run saves that again as 2.
    setLease(leaseRecord(thisBoot, 2));
    setHotKeys("0.0.");
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 2));
    expectCleanEnd(keystay, "0.1.");
}

struct IgnoredLeaseCase {
    const char* name;
    std::string content;
};

class IgnoredLease : public KeystayTest, public ::testing::WithParamInterface<IgnoredLeaseCase> {};

// Each of these leases says "both were off"; honouring it would leave them off at the end.
TEST_P(IgnoredLease, IsOverwrittenWithoutBeingRestored) {
    // setLease gives mode 0600, so these leases are passed over for their content rather than
    // refused.
    setLease(GetParam().content);
    Keystay keystay({lease().string()});
    expectSuspended(keystay);
    // The lease is overwritten with state 3, and the keys end with both on.
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 3));
    expectCleanEnd(keystay, "1.1.");
}

// Takes the record by value and returns the changed copy.
std::string withByte(std::string record, std::size_t offset, char byte) {
    record[offset] = byte;
    return record;
}

// AnotherBoot names a different boot. BootDiffersPastItsText changes byte 63, which lies in the
// zero padding after thisBoot, so all 64 bytes must match. StateFour and StateHighBits have both
// low bits clear but other bits set. Short is one byte under 68.
INSTANTIATE_TEST_SUITE_P(
    Keystay, IgnoredLease,
    ::testing::Values(
        IgnoredLeaseCase{"AnotherBoot", leaseRecord("0e5d8a7c-0000-4000-8000-000000000001", 0)},
        IgnoredLeaseCase{"BootDiffersPastItsText", withByte(leaseRecord(thisBoot, 0), 63, 'z')},
        IgnoredLeaseCase{"StateFour", leaseRecord(thisBoot, 4)},
        IgnoredLeaseCase{"StateHighBits", leaseRecord(thisBoot, 0xFFFFFF00u)},
        IgnoredLeaseCase{"Short", leaseRecord(thisBoot, 0).substr(0, 67)}),
    caseName);

// --- Hot keys that refuse ----------------------------------------------------------------------

struct RefusingHotKeysCase {
    const char* name;
    std::string hotKeysBefore;
    std::optional<std::uint32_t> staleState; // a lease of this boot left by a killed keystay
    // The expected status byte; none when the program exits before writing one.
    std::optional<char> status;
    int exitCode;
    std::string hotKeysAfter;
};

class RefusingHotKeys : public KeystayTest,
                        public ::testing::WithParamInterface<RefusingHotKeysCase> {};

TEST_P(RefusingHotKeys, ReportAndExitAsTheyFail) {
    const RefusingHotKeysCase& refusing = GetParam();
    setHotKeys(refusing.hotKeysBefore);
    // A stale lease of this boot makes the program restore from it first.
    if (refusing.staleState) {
        setLease(leaseRecord(thisBoot, *refusing.staleState));
    }
    std::optional<char> status;
    EXPECT_EQ(runOnce({}, &status), refusing.exitCode);
    EXPECT_EQ(status, refusing.status);
    EXPECT_EQ(hotKeys(), refusing.hotKeysAfter);
    // Other exit codes need no lease check here.
    switch (refusing.exitCode) {
    case 0:
        EXPECT_EQ(fs::file_size(lease()), 0u);
        break;
    case 6: // the stale lease stays for another attempt
        // staleState is set in every case of the table that expects exit 6.
        EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, *refusing.staleState));
        break;
    case 8: // the saved state stays for the next run
        EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 3));
        break;
    }
}

// A status "0" comes back at once, without waiting for the input to end.
TEST_F(KeystayTest, StatusZeroRestoresWithoutWaiting) {
    // 'D' on the second key refuses the disable, so the suspend fails, status '0' comes while the
    // input is still open, and both keys end as they began.
    setHotKeys("1.1D");
    Keystay keystay({lease().string()});
    EXPECT_EQ(keystay.status(), '0');
    EXPECT_EQ(keystay.exitCode(5s), 0);
    EXPECT_EQ(hotKeys(), "1.1D");
}

// Fields are name, hot keys before, stale lease state, status, exit code and hot keys after.
// Example: with '1E1.', both keys go off and status '1' is sent; at the end the first key refuses
// to come back on, so it ends '0E1.' with exit 8 while the second key is restored.
INSTANTIATE_TEST_SUITE_P(
    Keystay, RefusingHotKeys,
    ::testing::Values(
        // Status "0", both restored: exit 0.
        RefusingHotKeysCase{"SecondRefusesToDisable", "1.1D", {}, '0', 0, "1.1D"},
        RefusingHotKeysCase{"SecondIgnoresWrites", "1.1I", {}, '0', 0, "1.1I"},
        // The final restore fails: exit 8, the other key still restored.
        RefusingHotKeysCase{"FirstRefusesEveryWrite", "1F1.", {}, '0', 8, "1F1."},
        RefusingHotKeysCase{"FirstRefusesToEnable", "1E1.", {}, '1', 8, "0E1."},
        RefusingHotKeysCase{"SecondRefusesToEnable", "1.1E", {}, '1', 8, "1.0E"},
        RefusingHotKeysCase{"SuspendAndRestoreBothFail", "1D1E", {}, '0', 8, "1D0E"},
        // The stale restore fails: exit 6 after trying both keys.
        RefusingHotKeysCase{"StaleRestoreFirstFails", "1F1.", 0u, {}, 6, "1F0."},
        RefusingHotKeysCase{"StaleRestoreSecondFails", "1.1F", 0u, {}, 6, "0.1F"}),
    caseName);

// --- The hot-key layer and the boot session ----------------------------------------------------

// The path of a shared library this test has loaded, to stand in for a layer without the
// hot-key functions.
fs::path loadedLibrary(const char* soname) {
    // RTLD_NOLOAD yields a handle only for a library already loaded in this process, so nothing
    // new is loaded; otherwise the path is empty.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return {};
    }
    link_map* map = nullptr;
    // The link map's l_name is the file path the library was loaded from.
    const bool found = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
    ::dlclose(handle);
    return found ? fs::path(map->l_name) : fs::path();
}

struct MissingLayerCase {
    const char* name;
    void (*place)(const fs::path& layer);
};

class MissingLayer : public KeystayTest, public ::testing::WithParamInterface<MissingLayerCase> {};

// The copied program looks for its layer beside itself, so each case controls what it finds there;
// exit 3 must come before the lease or hot-key file is created.
TEST_P(MissingLayer, ExitsThreeBeforeTouchingTheLease) {
    const fs::path bundle = folder() / "bundle";
    fs::create_directory(bundle);
    fs::copy_file(keystayProgram, bundle / "keystay");
    GetParam().place(bundle / "libsymbolichotkeys.so");
    LaunchOptions options;
    options.program = bundle / "keystay";
    EXPECT_EQ(runOnce(options), 3);
    EXPECT_FALSE(fs::exists(lease()));
    EXPECT_FALSE(fs::exists(hotKeysFile()));
}

INSTANTIATE_TEST_SUITE_P(Keystay, MissingLayer,
                         ::testing::Values(MissingLayerCase{"NoLibrary", [](const fs::path&) {}},
                                           MissingLayerCase{"NotALibrary",
                                                            [](const fs::path& layer) {
                                                                testsupport::writeFile(
                                                                    layer, "not a library");
                                                            }},
                                           MissingLayerCase{"LibraryWithoutTheFunctions",
                                                            [](const fs::path& layer) {
                                                                // A real shared library without the hot-key
                                                                // functions; the case fails if this process has not
                                                                // loaded it.
                                                                const fs::path other =
                                                                    loadedLibrary("libm.so.6");
                                                                ASSERT_FALSE(other.empty());
                                                                fs::copy_file(other, layer);
                                                            }}),
                         caseName);

TEST_F(KeystayTest, LayerBesideACopyOfTheProgramServesIt) {
    // The layer is found beside the executable itself, not in a fixed place.
    const fs::path bundle = folder() / "bundle";
    fs::create_directory(bundle);
    fs::copy_file(keystayProgram, bundle / "keystay");
    // With the real layer beside the copy, the copy must suspend and restore just as the built
    // program does.
    fs::copy_file(hotKeyLayer, bundle / "libsymbolichotkeys.so");
    LaunchOptions options;
    options.program = bundle / "keystay";
    Keystay keystay({lease().string()}, options);
    expectSuspended(keystay);
    expectCleanEnd(keystay);
}

struct BootSessionCase {
    const char* name;
    std::optional<std::string> content; // none: no file
    int exitCode;
};

class BootSessionFile : public KeystayTest,
                        public ::testing::WithParamInterface<BootSessionCase> {};

TEST_P(BootSessionFile, IsReadOrRefusedWithExitFive) {
    // Removes the fixture's boot file first, so that Missing really has none.
    fs::remove(path("boot_id"));
    if (GetParam().content) {
        testsupport::writeFile(path("boot_id"), *GetParam().content);
    }
    std::optional<char> status;
    EXPECT_EQ(runOnce({}, &status), GetParam().exitCode);
    if (GetParam().exitCode == 5) {
        EXPECT_EQ(status, std::nullopt);
        EXPECT_FALSE(fs::exists(hotKeysFile()));
        // The lease file exists but is empty, and the hot-key file never appears.
        EXPECT_EQ(fs::file_size(lease()), 0u);
    } else {
        EXPECT_EQ(status, '1');
        EXPECT_EQ(hotKeys(), "1.1.");
    }
}

// A boot text of 63 bytes is the longest taken; 64 is refused. The trailing newline is optional,
// while an empty text, with or without a newline, is refused.
INSTANTIATE_TEST_SUITE_P(
    Keystay, BootSessionFile,
    ::testing::Values(BootSessionCase{"Missing", std::nullopt, 5}, BootSessionCase{"Empty", "", 5},
                      BootSessionCase{"OnlyANewline", "\n", 5},
                      BootSessionCase{"SixtyFourBytes", std::string(64, 'b') + "\n", 5},
                      BootSessionCase{"SixtyThreeBytes", std::string(63, 'b') + "\n", 0},
                      BootSessionCase{"WithoutNewline", "short-boot", 0}),
    caseName);

// --- Standard descriptors closed at start ------------------------------------------------------

TEST_F(KeystayTest, ClosedInputEndsTheLeaseAtOnce) {
    LaunchOptions options;
    options.withoutInput = true;
    std::optional<char> status;
    // A closed input acts like an input that ends at once: status '1', then a clean restore.
    EXPECT_EQ(runOnce(options, &status), 0);
    EXPECT_EQ(status, '1');
    EXPECT_EQ(hotKeys(), "1.1.");
}

// A lease that cannot be saved whole leaves the hot keys as they were.
TEST_F(KeystayTest, ShortLeaseSaveExitsSevenWithoutSuspending) {
    setHotKeys("1.1.");
    LaunchOptions options;
    // 64 bytes is below the 68-byte lease, so saving it comes back short; no status and unchanged
    // keys show that the save comes before the suspend.
    options.fileSizeLimit = 64;
    std::optional<char> status;
    EXPECT_EQ(runOnce(options, &status), 7);
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(hotKeys(), "1.1.");
}

// With descriptor 1 closed the status byte must not land in the lease.
TEST_F(KeystayTest, ClosedOutputLeavesTheSavedLeaseIntact) {
    LaunchOptions options;
    options.withoutOutput = true;
    Keystay keystay({lease().string()}, options);
    // No status byte can arrive, so the suspension is seen by polling the hot-key file until the
    // deadline.
    const auto deadline = Clock::now() + exitTimeout;
    while (hotKeys() != "0.0." && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hotKeys(), "0.0.");
    // A newly opened file takes the lowest free descriptor, so the lease may land on descriptor 1;
    // a status byte written there would make it longer than 68 bytes.
    EXPECT_EQ(leaseContent(), leaseRecord(thisBoot, 3));
    EXPECT_TRUE(keystay.running());
    expectCleanEnd(keystay);
}

} // namespace
