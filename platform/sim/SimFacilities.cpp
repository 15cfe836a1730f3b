/*
 * Answers each facility call from the shared Desktop model. Accessibility calls whose answer
 * carries seconds spend them on the clock once the model call has returned. Each lookUp method
 * gives an empty function when the model reports its symbol unavailable; otherwise it gives a
 * closure over the shared desktop. Window queries copy the model's rows into a shared, read-only
 * query. Iterators walk that query with a 1-based position that the getters read through
 * current(). A front-process request may start a Space switch, which lands at once or later on a
 * serial queue made on first need.
 */
#include "platform/sim/SimFacilities.h"

#include <cmath>

namespace platform::sim {

// ---- Accessibility

AXError SimAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute,
                                             AXValue& value) {
    // The model fills `value` and reports how long the message took. Those seconds are spent
    // whether or not an error comes back, and only after the model call has returned.
    auto answer = desktop_->copyAttributeValue(element, attribute, value);
    clock_.spend(answer.seconds);
    return answer.error;
}

// No time is charged here or for the element, pid and observer calls below; only calls whose
// answer carries seconds advance the clock.
AXError SimAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    return desktop_->setMessagingTimeout(element, seconds);
}

AXElement SimAccessibility::createApplication(std::int32_t pid) {
    return desktop_->applicationElement(pid);
}

AXElement SimAccessibility::systemWide() {
    return desktop_->systemWideElement();
}

AXError SimAccessibility::elementPid(const AXElement& element, std::int32_t& pid) {
    return desktop_->elementPid(element, pid);
}

AXError SimAccessibility::isAttributeSettable(const AXElement& element, std::string_view attribute,
                                              bool& settable) {
    // As with copyAttributeValue, the seconds are charged even when the answer is an error.
    auto answer = desktop_->isAttributeSettable(element, attribute, settable);
    clock_.spend(answer.seconds);
    return answer.error;
}

AXError SimAccessibility::createObserver(std::int32_t pid, AXObserverCallback callback,
                                         AXObserver& observer) {
    return desktop_->createObserver(pid, std::move(callback), observer);
}

AXError SimAccessibility::addNotification(const AXObserver& observer, const AXElement& element,
                                          std::string_view notification, void* refcon) {
    // Registering a notification can cost time, for example with a slow application, so its
    // seconds go to the clock as well.
    auto answer = desktop_->addNotification(observer, element, notification, refcon);
    clock_.spend(answer.seconds);
    return answer.error;
}

AXError SimAccessibility::removeNotification(const AXObserver& observer, const AXElement& element,
                                             std::string_view notification) {
    auto answer = desktop_->removeNotification(observer, element, notification);
    clock_.spend(answer.seconds);
    return answer.error;
}

void SimAccessibility::addObserverToRunLoop(const AXObserver& observer, RunLoop& loop) {
    desktop_->addObserverToRunLoop(observer, loop);
}

void SimAccessibility::removeObserverFromRunLoop(const AXObserver& observer, RunLoop& loop) {
    desktop_->removeObserverFromRunLoop(observer, loop);
}

Accessibility::GetWindowFunction SimAccessibility::lookUpGetWindow() {
    // An empty function means the symbol is unavailable, so callers must test the result before
    // calling it.
    if (!desktop_->symbolAvailable(AccessibilitySymbol::getWindow)) {
        return {};
    }
    // The closure holds its own share of the desktop but only a reference to the clock, so the
    // clock must outlive every copy of the returned function.
    return [desktop = desktop_, &clock = clock_](const AXElement& element, std::uint32_t& window) {
        auto answer = desktop->windowNumber(element, window);
        clock.spend(answer.seconds);
        return answer.error;
    };
}

Accessibility::CreateWithRemoteTokenFunction SimAccessibility::lookUpCreateWithRemoteToken() {
    if (!desktop_->symbolAvailable(AccessibilitySymbol::createWithRemoteToken)) {
        return {};
    }
    return [desktop = desktop_, &clock = clock_](std::span<const std::uint8_t> token) {
        // Every token lookup costs Desktop::remoteTokenSeconds, spent before the model is asked
        // and whatever it answers.
        clock.spend(Desktop::remoteTokenSeconds);
        return desktop->createWithRemoteToken(token);
    };
}

// ---- Window server

namespace {

// A read-only snapshot of the rows the model returned, so every iterator over it sees the same
// rows.
class SimWindowQuery final : public WindowQuery {
public:
    explicit SimWindowQuery(std::vector<WindowQueryRow> rows) : rows(std::move(rows)) {}
    const std::vector<WindowQueryRow> rows;
};

// Shares ownership of its query, so the rows stay alive while any iterator does, even after the
// caller drops the query.
class SimWindowIterator final : public WindowIterator {
public:
    explicit SimWindowIterator(std::shared_ptr<const SimWindowQuery> query)
        : query(std::move(query)) {}

    // The row at the iterator; an empty row before the first advance and after the end.
    WindowQueryRow current() const {
        // With 3 rows, positions 1 to 3 read rows[0] to rows[2]; positions 0 and 4 give an empty
        // row.
        if (position == 0 || position > query->rows.size()) {
            return {};
        }
        return query->rows[position - 1];
    }

    std::shared_ptr<const SimWindowQuery> query;
    std::size_t position = 0; // 1-based once advanced
};

// Iterators of another implementation are not ours to read.
SimWindowIterator* ours(WindowIterator& iterator) {
    // A null result means the iterator came from elsewhere: the getters then answer 0 and advance
    // answers false.
    return dynamic_cast<SimWindowIterator*>(&iterator);
}

} // namespace

std::optional<PropertyValue> SimWindowServer::copyWindowList(std::uint32_t options,
                                                             std::uint32_t relativeToWindow) {
    return desktop_->windowList(options, relativeToWindow);
}

WindowServer::MainConnectionIDFunction SimWindowServer::lookUpMainConnectionID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::mainConnectionID)) {
        return {};
    }
    // The connection is asked of the model on each call, not fixed when the function is looked up.
    return [desktop = desktop_] { return desktop->connection(); };
}

WindowServer::CopySpacesForWindowsFunction SimWindowServer::lookUpCopySpacesForWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::copySpacesForWindows)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::int32_t mask,
                                std::span<const std::uint32_t> windows) {
        return desktop->spacesForWindows(connection, mask, windows);
    };
}

WindowServer::CopyManagedDisplaySpacesFunction SimWindowServer::lookUpCopyManagedDisplaySpaces() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::copyManagedDisplaySpaces)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection) {
        return desktop->managedDisplaySpaces(connection);
    };
}

WindowServer::WindowQueryWindowsFunction SimWindowServer::lookUpWindowQueryWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowQueryWindows)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::span<const std::uint32_t> windows,
                                std::int32_t count) -> std::shared_ptr<WindowQuery> {
        auto rows = desktop->windowQuery(connection, windows, count);
        // A model with no rows to give (nullopt, not an empty list) yields a null query. An empty
        // list still gives a query whose iterators never advance.
        if (!rows) {
            return nullptr;
        }
        return std::make_shared<SimWindowQuery>(std::move(*rows));
    };
}

WindowServer::WindowQueryResultCopyWindowsFunction
SimWindowServer::lookUpWindowQueryResultCopyWindows() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowQueryResultCopyWindows)) {
        return {};
    }
    // Needs no desktop, since it only wraps a query; a query that is not a SimWindowQuery gives a
    // null iterator.
    return [](const std::shared_ptr<WindowQuery>& query) -> std::shared_ptr<WindowIterator> {
        auto ours = std::dynamic_pointer_cast<const SimWindowQuery>(query);
        if (!ours) {
            return nullptr;
        }
        return std::make_shared<SimWindowIterator>(std::move(ours));
    };
}

WindowServer::WindowIteratorAdvanceFunction SimWindowServer::lookUpWindowIteratorAdvance() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorAdvance)) {
        return {};
    }
    return [](WindowIterator& iterator) {
        auto* it = ours(iterator);
        // Past the last row the position is parked at size + 1, so current() gives an empty row
        // instead of repeating the last one. For example, with 2 rows the advances return true,
        // true, false and leave positions 1, 2, 3.
        if (it == nullptr || it->position >= it->query->rows.size()) {
            if (it != nullptr) {
                it->position = it->query->rows.size() + 1;
            }
            return false;
        }
        ++it->position;
        return true;
    };
}

WindowServer::WindowIteratorGetWindowIDFunction SimWindowServer::lookUpWindowIteratorGetWindowID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetWindowID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::uint32_t {
        auto* it = ours(iterator);
        // Before the first advance and after the end this passes on the empty row's window.
        return it != nullptr ? it->current().window : 0;
    };
}

WindowServer::WindowIteratorGetParentIDFunction SimWindowServer::lookUpWindowIteratorGetParentID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetParentID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::uint32_t {
        auto* it = ours(iterator);
        return it != nullptr ? it->current().parent : 0;
    };
}

WindowServer::WindowIteratorGetPIDFunction SimWindowServer::lookUpWindowIteratorGetPID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::windowIteratorGetPID)) {
        return {};
    }
    return [](WindowIterator& iterator) -> std::int32_t {
        auto* it = ours(iterator);
        return it != nullptr ? it->current().pid : 0;
    };
}

WindowServer::GetProcessForPIDFunction SimWindowServer::lookUpGetProcessForPID() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::getProcessForPID)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t pid, ProcessSerialNumber& process) {
        return desktop->processForPID(pid, process);
    };
}

WindowServer::SetFrontProcessWithOptionsFunction
SimWindowServer::lookUpSetFrontProcessWithOptions() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::setFrontProcessWithOptions)) {
        return {};
    }
    // Captures `this` rather than the desktop alone, because land needs the queue; the returned
    // function must not outlive this window server.
    return [this](const ProcessSerialNumber& process, std::uint32_t window, std::uint32_t options) {
        // The model decides whether bringing the process forward also switches a display's Space.
        // The error is returned without waiting for a delayed switch to land.
        auto answer = desktop_->setFrontProcess(process, window, options);
        if (answer.spaceSwitch) {
            land(*answer.spaceSwitch);
        }
        return answer.error;
    };
}

void SimWindowServer::land(const Desktop::SpaceSwitch& spaceSwitch) {
    // A delay of zero or less sets the Space at once on the calling thread, and no queue is made.
    if (spaceSwitch.delay <= 0) {
        desktop_->setCurrentSpace(spaceSwitch.display, spaceSwitch.space);
        return;
    }
    // The mutex guards only the lazy creation, so two delayed switches arriving together still
    // make a single queue.
    std::lock_guard lock(queueMutex_);
    if (!queue_) {
        queue_ = scheduler_.makeSerialQueue(std::string(queueLabel));
    }
    // The closure copies the switch and holds its own share of the desktop; it does not capture
    // `this`.
    queue_->postAfter(spaceSwitch.delay, [desktop = desktop_, spaceSwitch] {
        desktop->setCurrentSpace(spaceSwitch.display, spaceSwitch.space);
    });
}

WindowServer::SpaceSetFrontPSNFunction SimWindowServer::lookUpSpaceSetFrontPSN() {
    if (!desktop_->symbolAvailable(WindowServerSymbol::spaceSetFrontPSN)) {
        return {};
    }
    return [desktop = desktop_](std::int32_t connection, std::uint64_t space,
                                const ProcessSerialNumber& process) {
        return desktop->spaceSetFrontProcess(connection, space, process);
    };
}

// ---- Workspace

std::vector<RunningApplication> SimWorkspace::runningApplications() {
    return desktop_->runningApplications();
}

std::optional<RunningApplication> SimWorkspace::runningApplication(std::int32_t pid) {
    return desktop_->runningApplication(pid);
}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
    return desktop_->frontmostApplication();
}

std::int32_t SimWorkspace::currentProcessIdentifier() {
    // The pid is the one the model holds, which can differ from this process's real pid.
    return desktop_->ownPid();
}

WorkspaceObserverToken SimWorkspace::addObserver(WorkspaceNotification notification,
                                                 WorkspaceHandler handler) {
    // The model is handed the main loop with each registration; the token it returns is what
    // removeObserver takes back.
    return desktop_->addWorkspaceObserver(scheduler_.mainLoop(), notification, std::move(handler));
}

void SimWorkspace::removeObserver(WorkspaceObserverToken token) {
    desktop_->removeWorkspaceObserver(token);
}

// ---- Screens

std::vector<Screen> SimScreens::screens() {
    return desktop_->screens();
}

double SimScreens::systemFontSize() {
    return desktop_->fonts().systemFontSize;
}

double SimScreens::defaultLineHeight(double size, FontWeight weight) {
    // Zero, negative, NaN or infinite sizes give 0 rather than a scaled height.
    if (!std::isfinite(size) || size <= 0) {
        return 0;
    }
    // The weight's enumerator value indexes the ratio table, and a weight beyond the table gives
    // 0. For example, size 13 with a ratio of 1.2 gives 15.6.
    auto index = static_cast<std::size_t>(weight);
    auto fonts = desktop_->fonts();
    return index < fonts.lineHeightRatio.size() ? size * fonts.lineHeightRatio[index] : 0;
}

} // namespace platform::sim
