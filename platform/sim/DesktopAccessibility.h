#pragma once

// The simulated Accessibility: the application's calls answered from the Desktop model
// (Desktop.h, "Accessibility" and "Accessibility observers"), each charging the time it takes
// (a message to a slow or hung application) to the clock after the model's lock is released.
// What an application carries out late happens on a queue of the facility's own.

#include "platform/Accessibility.h"
#include "platform/Clock.h"
#include "platform/Runtime.h"
#include "platform/sim/DeferredWork.h"
#include "platform/sim/Desktop.h"

#include <memory>
#include <string_view>

namespace platform::sim {

class SimAccessibility final : public Accessibility {
public:
    SimAccessibility(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), clock_(scheduler.clock()),
          later_(scheduler, std::string(queueLabel)) {}

    AXError copyAttributeValue(const AXElement& element, std::string_view attribute,
                               AXValue& value) override;
    AXError setMessagingTimeout(const AXElement& element, float seconds) override;
    AXElement createApplication(std::int32_t pid) override;
    AXElement systemWide() override;
    AXError elementPid(const AXElement& element, std::int32_t& pid) override;
    AXError isAttributeSettable(const AXElement& element, std::string_view attribute,
                                bool& settable) override;
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override;
    AXError performAction(const AXElement& element, std::string_view action) override;
    AXError createObserver(std::int32_t pid, AXObserverCallback callback,
                           AXObserver& observer) override;
    AXError addNotification(const AXObserver& observer, const AXElement& element,
                            std::string_view notification, void* refcon) override;
    AXError removeNotification(const AXObserver& observer, const AXElement& element,
                               std::string_view notification) override;
    void addObserverToRunLoop(const AXObserver& observer, RunLoop& loop) override;
    void removeObserverFromRunLoop(const AXObserver& observer, RunLoop& loop) override;
    GetWindowFunction lookUpGetWindow() override;
    CreateWithRemoteTokenFunction lookUpCreateWithRemoteToken() override;
    bool isProcessTrusted() override;
    bool isProcessTrustedWithOptions(bool prompt) override;

    static constexpr std::string_view queueLabel = "Simulated applications";

private:
    // Charges the call's time, then lets the application carry out what it agreed to.
    AXError answered(const Desktop::RequestAnswer& answer);

    std::shared_ptr<Desktop> desktop_;
    Clock& clock_;
    DeferredWork later_;
};

} // namespace platform::sim
