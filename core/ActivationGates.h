#pragma once

// Small decisions made around an activation and around focus observations: when a brought-forward
// window counts as focused, when to go back to the Space the user came from, which Space to
// prepare before activating, how focused-window reads are coalesced, and which focus changes
// were caused by our own close commands. None of them has a clock: every time is an argument.

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace SwitcherCore {

// Space ids; 0 stands for no Space.
using SpaceSet = std::unordered_set<std::uint64_t>;

// Decides, read by read, whether an activation took. The activator carries the value from one
// re-read of the foreground to the next.
struct FocusSettlement {
    enum class Action : std::uint8_t {
        observe,              // read again later
        correctVisibleTarget, // run the one correction now
        confirmed,
        unconfirmed, // give up
        superseded,  // a newer intent replaced this one
    };

    double notBefore = 0;          // earliest uptime at which a match counts
    std::int64_t maximumReads = 0; // reads allowed in all
    bool hasCorrected = false;

    FocusSettlement(double notBefore, std::int64_t maximumReads)
        : notBefore(notBefore), maximumReads(maximumReads) {}

    // `readIndex` is 0 for the first read; `focusKnown` says that the read found a focused
    // window at all. A `now` that is not a number never confirms and never corrects.
    Action observe(bool matches, bool visible, bool targetAlive, bool intentCurrent,
                   std::int64_t readIndex, double now, bool focusKnown);
};

// Decides once whether the Space that showed the previously active window is to be restored
// after activating a window on another Space.
struct OriginRestoreGate {
    enum class Action : std::uint8_t { wait, restore, discard, finished };

    bool finished = false;

    Action evaluate(std::uint64_t origin, const SpaceSet& targetSpaces,
                    const SpaceSet& visibleSpaces, bool intentCurrent, bool canVerifyAgain);
};

struct SpaceReturnPolicy {
    // The one Space to switch to before activating a window that sits on a single Space that is
    // not on screen; none for a window on several Spaces, on no known Space or on screen already.
    static std::optional<std::uint64_t> destinationToPrepare(const SpaceSet& targetSpaces,
                                                             const SpaceSet& visibleSpaces);
    // The visible Space of the window the user came from, when it is exactly one and the target
    // is not on it; none within one application.
    static std::optional<std::uint64_t> originToPreserve(const SpaceSet& originWindowSpaces,
                                                         const SpaceSet& visibleSpaces,
                                                         const SpaceSet& targetSpaces,
                                                         bool sameApplication);
};

// Lets one focused-window read run at a time; requests that arrive meanwhile are folded into one
// follow-up read.
class FocusReadGate {
public:
    struct Token {
        std::uint64_t revision = 0;
        std::uint64_t foreground = 0; // the caller's foreground revision when it asked
        friend bool operator==(const Token&, const Token&) = default;
    };

    struct Completion {
        enum class Kind : std::uint8_t { retry, accept, discard };
        Kind kind = Kind::discard;
        Token token; // the read to start now; set for `retry` only

        static Completion retry(Token token) { return {Kind::retry, token}; }
        static Completion accept() { return {Kind::accept, {}}; }
        static Completion discard() { return {Kind::discard, {}}; }
        friend bool operator==(const Completion&, const Completion&) = default;
    };

    // Counts the request; a token when no read is in flight, which the caller then starts.
    std::optional<Token> request(std::uint64_t foreground);
    // Like `request`, but while a read is in flight it changes nothing, so that read can still
    // be accepted.
    std::optional<Token> requestIfIdle(std::uint64_t foreground);
    // The read of `token` came back; `foreground` is the caller's foreground revision now, none
    // when unknown.
    Completion complete(const Token& token, std::optional<std::uint64_t> foreground);

    std::uint64_t revision() const { return revision_; }
    const std::optional<Token>& inFlight() const { return inFlight_; }

private:
    std::uint64_t revision_ = 0;
    std::optional<Token> inFlight_;
};

// Keeps the focus changes that our own close-window commands cause from being recorded as the
// user's choices. Stamps are uptime nanoseconds.
class CloseFocusGate {
public:
    void begin(std::uint64_t command, std::uint64_t at);
    void resume(std::uint64_t at);
    void finish(std::uint64_t command, bool dispatched, std::uint64_t at);
    // Whether a focus change observed at `observedAt` counts. Not a pure query: a user
    // interaction after the sequence began reopens the gate from that moment on.
    bool allows(std::uint64_t observedAt, std::uint64_t interactionAt);

    std::optional<std::uint64_t> beganAt() const { return beganAt_; }
    std::optional<std::uint64_t> resumedAt() const { return resumedAt_; }
    bool acceptedClose() const { return acceptedClose_; }
    bool isPending(std::uint64_t command) const { return pending_.contains(command); }

private:
    void resumeNoLaterThan(std::uint64_t at);

    std::optional<std::uint64_t> beganAt_;   // start of the current sequence of close commands
    std::optional<std::uint64_t> resumedAt_; // from when observations count again
    std::unordered_set<std::uint64_t> pending_;
    bool acceptedClose_ = false; // some command of the sequence really closed a window
};

} // namespace SwitcherCore
