/*
 * Decides at launch whether a person opened the application, picks which of its own windows to
 * bring forward, and builds the About panel's content. The window choice is two steps:
 * ownWindowCandidates gathers windows in order of preference, and firstRestorableWindow takes the
 * first one that can be shown. aboutPanelOptions reads the link host only through aboutHost, so
 * the credits carry a link only when the bundle holds a well-formed host name.
 */
#include "SwitcherApp/ApplicationLaunch.h"

#include "platform/interface/Color.h"
#include "platform/interface/Text.h"

#include <algorithm>

namespace SwitcherApp {

using platform::Window;

bool isInteractiveLaunch(const std::optional<platform::AppleEvent>& event, bool byDefault) {
    // With no event there is nothing to judge, so the caller's default decides.
    if (!event) {
        return byDefault;
    }
    // Any event outside the core class's open and reopen events counts as not interactive.
    if (event->eventClass != LaunchEventCode::coreEvents ||
        (event->eventID != LaunchEventCode::openApplication &&
         event->eventID != LaunchEventCode::reopenApplication)) {
        return false;
    }
    // A missing launch reason counts as a person's launch; only the login-item and service-item
    // reasons rule it out.
    const auto reason = event->enumParameter(LaunchEventCode::propertyData);
    return !reason ||
           (*reason != LaunchEventCode::loginItem && *reason != LaunchEventCode::serviceItem);
}

std::vector<Window*> ownWindowCandidates(const platform::Application& application) {
    std::vector<Window*> candidates;
    // The same window can appear up to three times (for example key and main at once, then again
    // in both lists below); the first match wins, so repeats do not change the result.
    for (Window* window :
         {application.modalWindow(), application.keyWindow(), application.mainWindow()}) {
        if (window != nullptr) {
            candidates.push_back(window);
        }
    }
    const auto ordered = application.orderedWindows();
    candidates.insert(candidates.end(), ordered.begin(), ordered.end());
    const auto all = application.windows();
    candidates.insert(candidates.end(), all.begin(), all.end());
    return candidates;
}

Window* firstRestorableWindow(const std::vector<Window*>& candidates) {
    const auto found = std::find_if(candidates.begin(), candidates.end(), [](Window* window) {
        // A miniaturized window counts, so a window sitting in the Dock can be restored.
        return window->canBecomeKeyWindow() && (window->isVisible() || window->isMiniaturized());
    });
    return found != candidates.end() ? *found : nullptr;
}

std::optional<std::string> aboutHost(const platform::Bundle& bundle) {
    const auto host = bundle.infoString("TovalineAboutHost");
    // Host names are limited to 253 characters in total and, below, to 63 per label.
    if (!host || host->empty() || host->size() > 253) {
        return std::nullopt;
    }
    std::string_view rest = *host;
    while (true) {
        // Labels are checked one at a time; for "a.b-c", "a" passes, then "b-c" has no dot and the
        // host is returned. "a..b" and "a." fail on the empty label.
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        const bool letters = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        if (label.empty() || label.size() > 63 || !letters || label.front() == '-' ||
            label.back() == '-') {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            return host;
        }
        rest.remove_prefix(dot + 1);
    }
}

platform::AboutPanelOptions aboutPanelOptions(const platform::Bundle& bundle,
                                              const std::string& applicationName) {
    using platform::Color;
    using platform::SystemColor;
    const platform::Font font{smallSystemFontSize, platform::FontWeight::regular};
    platform::AboutPanelOptions options;
    options.applicationName = applicationName;
    // Missing version keys become empty strings rather than failing.
    options.applicationVersion = bundle.infoString("CFBundleShortVersionString").value_or("");
    options.version = bundle.infoString("CFBundleVersion").value_or("");
    options.credits.alignment = platform::TextAlignment::center;
    const Color label = Color::system(SystemColor::label);
    if (const auto host = aboutHost(bundle)) {
        options.credits.runs = {
            {"Your windows never leave your Mac.\n\n", font, label},
            {*host, font, Color::system(SystemColor::link), "https://" + *host + "/", true},
        };
    } else {
        options.credits.runs = {{"Your windows never leave your Mac.", font, label}};
    }
    return options;
}

} // namespace SwitcherApp
