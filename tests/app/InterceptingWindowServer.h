#pragma once

// A window server that hands each window-list read to a hook once it has its answer, so that a
// test can make something happen between a read and what the caller does next (a read that
// ends after a later one, an application that quits right after its window was listed).

#include "platform/WindowServer.h"

#include <functional>
#include <utility>

namespace testsupport {

class InterceptingWindowServer final : public platform::WindowServer {
public:
    explicit InterceptingWindowServer(platform::WindowServer& inner) : inner_(inner) {}
    std::function<void()> afterRead;

    std::optional<platform::PropertyValue> copyWindowList(std::uint32_t options,
                                                          std::uint32_t relative) override {
        auto list = inner_.copyWindowList(options, relative);
        if (auto hook = std::exchange(afterRead, nullptr)) {
            hook();
        }
        return list;
    }
    MainConnectionIDFunction lookUpMainConnectionID() override {
        return inner_.lookUpMainConnectionID();
    }
    CopySpacesForWindowsFunction lookUpCopySpacesForWindows() override {
        return inner_.lookUpCopySpacesForWindows();
    }
    CopyManagedDisplaySpacesFunction lookUpCopyManagedDisplaySpaces() override {
        return inner_.lookUpCopyManagedDisplaySpaces();
    }
    WindowQueryWindowsFunction lookUpWindowQueryWindows() override {
        return inner_.lookUpWindowQueryWindows();
    }
    WindowQueryResultCopyWindowsFunction lookUpWindowQueryResultCopyWindows() override {
        return inner_.lookUpWindowQueryResultCopyWindows();
    }
    WindowIteratorAdvanceFunction lookUpWindowIteratorAdvance() override {
        return inner_.lookUpWindowIteratorAdvance();
    }
    WindowIteratorGetWindowIDFunction lookUpWindowIteratorGetWindowID() override {
        return inner_.lookUpWindowIteratorGetWindowID();
    }
    WindowIteratorGetParentIDFunction lookUpWindowIteratorGetParentID() override {
        return inner_.lookUpWindowIteratorGetParentID();
    }
    WindowIteratorGetPIDFunction lookUpWindowIteratorGetPID() override {
        return inner_.lookUpWindowIteratorGetPID();
    }
    GetProcessForPIDFunction lookUpGetProcessForPID() override {
        return inner_.lookUpGetProcessForPID();
    }
    SetFrontProcessWithOptionsFunction lookUpSetFrontProcessWithOptions() override {
        return inner_.lookUpSetFrontProcessWithOptions();
    }
    SpaceSetFrontPSNFunction lookUpSpaceSetFrontPSN() override {
        return inner_.lookUpSpaceSetFrontPSN();
    }
    PostEventRecordToFunction lookUpPostEventRecordTo() override {
        return inner_.lookUpPostEventRecordTo();
    }
    bool preflightPostEventAccess() override { return inner_.preflightPostEventAccess(); }

private:
    platform::WindowServer& inner_;
};

} // namespace testsupport
