#include "core/ActivationGates.h"

#include <algorithm>
#include <limits>

namespace SwitcherCore {

namespace {

bool intersects(const SpaceSet& a, const SpaceSet& b) {
    const SpaceSet& small = a.size() <= b.size() ? a : b;
    const SpaceSet& large = a.size() <= b.size() ? b : a;
    return std::any_of(small.begin(), small.end(),
                       [&](std::uint64_t s) { return large.contains(s); });
}

// The third read (index 2) is the first at which a correction may run: the first reads often
// come before the window server has moved focus at all.
constexpr std::int64_t firstCorrectionRead = 2;

} // namespace

FocusSettlement::Action FocusSettlement::observe(bool matches, bool visible, bool targetAlive,
                                                 bool intentCurrent, std::int64_t readIndex,
                                                 double now, bool focusKnown) {
    if (!intentCurrent) {
        return Action::superseded;
    }
    // Written as `notBefore <= now` so that a now that is not a number never settles anything.
    const bool settled = notBefore <= now;
    if (matches && targetAlive && settled) {
        return Action::confirmed;
    }
    // readIndex + 1 >= maximumReads, without overflowing at either end of the range.
    const bool lastRead =
        maximumReads == std::numeric_limits<std::int64_t>::min() || readIndex >= maximumReads - 1;
    if (lastRead) {
        return Action::unconfirmed;
    }
    if (!matches && targetAlive && visible && focusKnown && !hasCorrected &&
        readIndex >= firstCorrectionRead && settled) {
        hasCorrected = true;
        return Action::correctVisibleTarget;
    }
    return Action::observe;
}

OriginRestoreGate::Action OriginRestoreGate::evaluate(std::uint64_t origin,
                                                      const SpaceSet& targetSpaces,
                                                      const SpaceSet& visibleSpaces,
                                                      bool intentCurrent, bool canVerifyAgain) {
    if (finished) {
        return Action::finished;
    }
    if (!intentCurrent || !canVerifyAgain) {
        finished = true;
        return Action::discard;
    }
    if (origin == 0 || visibleSpaces.empty() || targetSpaces.empty()) {
        return Action::wait;
    }
    if (visibleSpaces.contains(origin)) {
        return Action::wait; // the origin Space is still, or again, on screen
    }
    if (!intersects(visibleSpaces, targetSpaces)) {
        return Action::wait; // the target's Space has not come on screen yet
    }
    finished = true;
    return Action::restore;
}

std::optional<std::uint64_t>
SpaceReturnPolicy::destinationToPrepare(const SpaceSet& targetSpaces,
                                        const SpaceSet& visibleSpaces) {
    if (visibleSpaces.empty() || targetSpaces.size() != 1) {
        return std::nullopt;
    }
    const std::uint64_t space = *targetSpaces.begin();
    if (space == 0 || visibleSpaces.contains(space)) {
        return std::nullopt;
    }
    return space;
}

std::optional<std::uint64_t> SpaceReturnPolicy::originToPreserve(const SpaceSet& originWindowSpaces,
                                                                 const SpaceSet& visibleSpaces,
                                                                 const SpaceSet& targetSpaces,
                                                                 bool sameApplication) {
    if (sameApplication || targetSpaces.empty()) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> visibleOrigin;
    for (std::uint64_t space : originWindowSpaces) {
        if (!visibleSpaces.contains(space)) {
            continue;
        }
        if (visibleOrigin) {
            return std::nullopt; // on more than one visible Space: nothing to single out
        }
        visibleOrigin = space;
    }
    if (!visibleOrigin || *visibleOrigin == 0 || targetSpaces.contains(*visibleOrigin)) {
        return std::nullopt;
    }
    return visibleOrigin;
}

std::optional<FocusReadGate::Token> FocusReadGate::request(std::uint64_t foreground) {
    ++revision_;
    if (inFlight_) {
        return std::nullopt;
    }
    inFlight_ = Token{revision_, foreground};
    return inFlight_;
}

std::optional<FocusReadGate::Token> FocusReadGate::requestIfIdle(std::uint64_t foreground) {
    if (inFlight_) {
        return std::nullopt;
    }
    return request(foreground);
}

FocusReadGate::Completion FocusReadGate::complete(const Token& token,
                                                  std::optional<std::uint64_t> foreground) {
    if (inFlight_ != token) {
        return Completion::discard();
    }
    inFlight_.reset();
    if (!foreground) {
        return Completion::discard();
    }
    if (*foreground == token.foreground && token.revision == revision_) {
        return Completion::accept();
    }
    // The foreground moved or a request came in meanwhile: read again at once.
    inFlight_ = Token{revision_, *foreground};
    return Completion::retry(*inFlight_);
}

void CloseFocusGate::resumeNoLaterThan(std::uint64_t at) {
    resumedAt_ = resumedAt_ ? std::min(*resumedAt_, at) : at;
}

void CloseFocusGate::begin(std::uint64_t command, std::uint64_t at) {
    if (!beganAt_ || resumedAt_) {
        beganAt_ = at;
        pending_.clear();
        acceptedClose_ = false;
    }
    resumedAt_.reset();
    pending_.insert(command);
}

void CloseFocusGate::resume(std::uint64_t at) {
    if (!beganAt_ || at < *beganAt_) {
        return;
    }
    resumeNoLaterThan(at);
}

void CloseFocusGate::finish(std::uint64_t command, bool dispatched, std::uint64_t at) {
    if (pending_.erase(command) == 0) {
        return;
    }
    acceptedClose_ = acceptedClose_ || dispatched;
    // When a window was really closed, the focus change that follows is ours: the gate stays
    // shut until `resume` or a user interaction.
    if (pending_.empty() && !acceptedClose_ && beganAt_ && at >= *beganAt_) {
        resumeNoLaterThan(at);
    }
}

bool CloseFocusGate::allows(std::uint64_t observedAt, std::uint64_t interactionAt) {
    if (!beganAt_ || observedAt < *beganAt_) {
        return true;
    }
    if (*beganAt_ < interactionAt && observedAt >= interactionAt) {
        resumeNoLaterThan(interactionAt);
    }
    if (!resumedAt_) {
        return false;
    }
    return observedAt >= *resumedAt_;
}

} // namespace SwitcherCore
