#pragma once

// A menu-bar application has no window to show at launch, yet a person who opens it expects to
// see something. What decides it, free of the delegate that acts on it: whether the Apple event
// of a launch or reopen came from a person (a login item or a service item did not), which of
// the application's own windows to bring forward, and what the About panel says.

#include "platform/Bundle.h"
#include "platform/FourCharCode.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/interface/Window.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SwitcherApp {

// Four-character codes of the launch events.
struct LaunchEventCode {
    static constexpr std::uint32_t coreEvents = platform::fourCharCode("aevt");
    static constexpr std::uint32_t openApplication = platform::fourCharCode("oapp");
    static constexpr std::uint32_t reopenApplication = platform::fourCharCode("rapp");
    // The parameter that holds the launch reason, and the two reasons of the system's own
    // launches.
    static constexpr std::uint32_t propertyData = platform::fourCharCode("prdt");
    static constexpr std::uint32_t loginItem = platform::fourCharCode("lgit");
    static constexpr std::uint32_t serviceItem = platform::fourCharCode("svit");
};

// Whether a person launched or reopened the application: without an event, `byDefault`; an
// open or reopen event of the core class without a launch reason, or with another reason than
// a login or service item, yes; anything else, no.
bool isInteractiveLaunch(const std::optional<platform::AppleEvent>& event, bool byDefault);

// The windows to consider bringing forward, in order: the modal, key and main window (those
// there are), then the windows on screen front to back, then every window.
std::vector<platform::Window*> ownWindowCandidates(const platform::Application& application);
// The first of `candidates` that can become key and is on screen or in the Dock.
platform::Window* firstRestorableWindow(const std::vector<platform::Window*>& candidates);

// The product's web address as a bare host name: the information file's "TovalineAboutHost"
// when it is a host name (dot-separated labels of letters, digits and inner hyphens); none
// otherwise, so that the link can lead nowhere else.
std::optional<std::string> aboutHost(const platform::Bundle& bundle);
// The About panel's content: the name, the short version and the build ("CFBundleVersion"),
// empty when missing, and the credits: "Your windows never leave your Mac." and, with a host,
// two line breaks and the host linking to its https address; centred, in the small system
// font and the label colour, the link in the link colour and underlined.
platform::AboutPanelOptions aboutPanelOptions(const platform::Bundle& bundle,
                                              const std::string& applicationName);

// The small system font's size.
inline constexpr double smallSystemFontSize = 11;

} // namespace SwitcherApp
