/*
 * Tests the simulated desktop's scene from several sides: SceneBuilder filling defaults and
 * choosing ids, and the JSON scene file written by writeScene and read by readScene or
 * readSceneFile, with its type, range, nesting and file checks. A scene is made either through the
 * builder, by editing builder.scene() directly, or from JSON text, and a Desktop is made from the
 * finished scene. Further tests cover the rules for the modelled own pid and for the pid a launch
 * takes, reading Info.json beside an executable, and the UUID-form identifier sources. The round
 * trip compares both the re-read scene and its re-written text with the originals, so each field
 * must survive writing and reading.
 */
#include "platform/interface/AppleEvent.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform;
using namespace platform::sim;
using json = nlohmann::ordered_json;

TEST(SimSceneBuilder, FillsDefaultsSoTestsNameOnlyWhatMatters) {
    SceneBuilder b;
    // Display ids start at 1, and each display gets one Space whose id is then its current Space.
    auto first = b.display();
    auto second = b.display();
    auto extra = b.space(first);
    auto mail = b.application("Harbor Mail");
    auto notes = b.application("Notes");
    auto inbox = b.window(mail, "Inbox");
    auto draft = b.window(mail, "Draft");
    auto sheet = b.sheet(draft, "Attach");
    auto button = b.element(notes, "AXButton");
    ASSERT_FALSE(b.problem()) << *b.problem();

    const Scene& s = b.scene();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // The second display is placed to the right of the first, at x 1440, 1440 by 900.
    EXPECT_EQ(s.displays[1].frame, SwitcherCore::Rect(1440, 0, 1440, 900));
    // An extra Space is appended to the named display; its current Space stays the first one.
    EXPECT_EQ(s.displays[0].spaces, (std::vector<std::uint64_t>{1, extra}));
    EXPECT_EQ(s.displays[0].currentSpace, 1u);
    EXPECT_EQ(s.displays[1].spaces, (std::vector<std::uint64_t>{2}));
    // Application pids start at 501 and count up in the order they are added.
    EXPECT_EQ(mail, 501);
    EXPECT_EQ(notes, 502);
    // The identifier is the application's name lowercased with its space dropped, under the
    // local.sim. prefix.
    EXPECT_EQ(s.processes[0].bundleIdentifier, "local.sim.harbormail");
    // Each application is given its own launch date.
    EXPECT_NE(s.processes[0].launchDate, s.processes[1].launchDate);

    // Windows front to back; the sheet in front of its host, on its Spaces, owned by its owner.
    std::vector<std::uint32_t> order;
    for (const auto& w : s.windows) {
        order.push_back(w.number);
    }
    // The sheet sits directly in front of its host, while a window added later goes behind the
    // ones before it.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{inbox, sheet, draft}));
    // Window numbers start at 100.
    EXPECT_EQ(inbox, 100u);
    const auto& attach = s.windows[1];
    EXPECT_EQ(attach.parent, draft);
    EXPECT_EQ(attach.owner, mail);
    EXPECT_EQ(attach.role, "AXSheet");
    EXPECT_EQ(attach.spaces, s.windows[2].spaces);
    EXPECT_TRUE(s.windows[2].frame.contains(attach.frame));
    // The three windows and the button element draw their objects from one counter, so all four
    // are distinct.
    std::set<std::uint64_t> objects{s.windows[0].object, s.windows[1].object, s.windows[2].object,
                                    button};
    EXPECT_EQ(objects.size(), 4u);
    // A window's remote number defaults to its object.
    EXPECT_EQ(s.windows[0].remoteNumber, s.windows[0].object);
}

TEST(SimSceneBuilder, TakesIdsPastWhatTheSceneHoldsAfterItWasEditedDirectly) {
    SceneBuilder b;
    const auto app = b.application("App");
    b.window(app, "First");
    WindowSpec edited = b.scene().windows.front();
    edited.number = 5000;
    edited.object = 9000;
    b.scene().windows.push_back(edited);
    b.scene().processes.push_back(ProcessSpec{.pid = 700});

    // The builder looks past what the scene holds: after the hand-added number 5000 and object
    // 9000 the next window gets 5001 and object 9001.
    EXPECT_EQ(b.window(app, "Next"), 5001u);
    EXPECT_EQ(b.scene().windows.back().object, 9001u);
    // Its third window cascades two steps.
    EXPECT_EQ(b.scene().windows.back().frame.origin.x - b.scene().windows.front().frame.origin.x,
              60);
    // The hand-added pid 700 likewise pushes the next application to 701, and the next element to
    // object 9002.
    EXPECT_EQ(b.application("Other"), 701);
    EXPECT_EQ(b.element(app, "AXButton"), 9002u);
}

TEST(SimSceneFile, WritesEveryFieldAndReadsTheSameSceneBack) {
    SceneBuilder b;
    // Each field is given a value other than its default, or an edge such as a string screen
    // number, a reset optional, a zero height or a negative number, so a field that the writer or
    // the reader drops breaks the equality below.
    auto display = b.display([](DisplaySpec& d) { d.screenNumber = PropertyValue("seven"); });
    b.display([](DisplaySpec& d) { d.screenNumber.reset(); });
    b.space(display);
    b.scene().fonts.lineHeightRatio = {1.1, 1.2, 1.3, 1.4};
    b.scene().fonts.textWidthRatio = {0.5, 0.625, 0.75, 0.875};
    b.scene().reduceTransparency = true;
    auto app = b.application("App", [](ProcessSpec& p) {
        p.messageDelay = 0.25;
        p.ignoredRequests = 2;
        p.requestDelay = 0.5;
        p.bundlePath.reset();
        p.openAnswer = OpenAnswer::newInstance;
        p.quitAnswer = QuitAnswer::asksToSave;
        p.quitDelay = 0.75;
        p.hidden = true;
        p.activationPolicy = ActivationPolicy::accessory;
        p.attributes["AXWindows"].error = AXError::cannotComplete;
        p.observerError = AXError::failure;
        p.unsupportedNotifications = {"AXMainWindowChanged"};
        p.newIconEachRead = true;
    });
    // An application with an empty name, terminated and without a launch date, checks that these
    // also survive.
    b.application("", [](ProcessSpec& p) {
        p.terminated = true;
        p.launchDate.reset();
    });
    auto window = b.window(app, "Doc", [&](WindowSpec& w) {
        w.frame = SwitcherCore::Rect(1.5, -2.25, 800.125, 0);
        w.alpha = 0.5;
        w.fullScreen = true;
        w.unsupportedNotifications = {"AXWindowMoved", "AXWindowResized"};
        w.attributes["AXMain"].settable = false;
        w.attributes["AXFocused"].settableError = AXError::cannotComplete;
        w.listed = false;
        w.onScreen = true;
        w.remoteNumber.reset();
        w.attributes["AXTitle"] = {AXError::noValue, AXValue(AXOther{"range"}), 0.01};
        w.attributes["AXParent"].value = AXValue(AXElement{app, 1, 0});
        w.attributes["AXChildren"].value =
            AXValue(std::vector<AXElement>{{app, 20, 1}, {app, 21, 2}});
        w.attributes["AXPosition"].value = AXValue(SwitcherCore::Point{3, 4});
        w.attributes["AXSize"].value = AXValue(SwitcherCore::Size{5, 6});
        w.attributes["AXMain"].value = AXValue(true);
        w.attributes["AXValue"].value = AXValue(std::int64_t{-9});
        w.attributes["AXRatio"].value = AXValue(0.75);
        w.attributes["AXNothing"].value = AXValue(std::monostate{});
        w.listEntry = {{"kCGWindowNumber", -3},
                       {"kCGWindowLayer", 2.5},
                       {"kCGWindowBounds", PropertyDictionary{{"X", "wide"}}},
                       {"kCGWindowOwnerPID", PropertyValue()}};
        w.listEntryRemoved = {"kCGWindowAlpha"};
        w.capture = {false, 1.5, -2, 3, -4, 0.75, true, -3811};
        w.closeButton = {true, false, CloseAction::minimizes, AXError::cannotComplete};
    });
    b.sheet(window, "Sheet");
    b.element(app, "AXButton", [&](ElementSpec& e) {
        e.windowNumber = 77;
        e.parentWindow = window;
    });
    b.missingSymbol(WindowServerSymbol::spaceSetFrontPSN);
    b.scene().windowQueryAvailable = false;
    b.scene().extraListEntries = {PropertyValue(5), PropertyValue(PropertyArray{1.5, true})};
    b.activate(app);
    b.scene().ownPid = 77;
    b.focusElement(app, app, b.element(app, "AXTextField"));
    b.scene().systemWideAttributes["AXFocusedApplication"].error = AXError::noValue;
    b.scene().spaceSwitchDelay = 0.125;
    b.scene().postEventAccess = false;
    b.scene().frontProcessError = 1004;
    b.scene().spaceFrontProcesses[b.scene().displays[1].currentSpace] = app;
    b.scene().screenCapture = {
        false, PropertyValue(PropertyDictionary{{"locked", 1}}), 26, 0.5, -3801, true};
    b.scene().launchEvent =
        platform::AppleEvent{platform::fourCharCode("aevt"),
                             platform::fourCharCode("oapp"),
                             {{platform::fourCharCode("prdt"), platform::fourCharCode("lgit")}}};
    b.scene().loginItemStatus = platform::LoginItemStatus::requiresApproval;
    b.scene().openURLRefused = true;
    b.scene().systemAsleep = true;
    b.scene().screensAsleep = true;
    ASSERT_FALSE(b.problem()) << *b.problem();

    std::string error;
    // Written, turned into text and parsed again, the scene must equal the original, and writing
    // it once more must give the same text, key order included, since ordered_json keeps the order
    // of insertion.
    auto text = writeScene(b.scene()).dump(2);
    auto back = readScene(json::parse(text), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, b.scene());
    EXPECT_EQ(writeScene(*back).dump(2), text);

    // Started without an Apple event.
    b.scene().launchEvent.reset();
    back = readScene(writeScene(b.scene()), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_FALSE(back->launchEvent);
}

// Each scene holds one fault; readScene must refuse it, and its error must contain the fragment,
// which most often names the path of the faulty field such as applications[0].pid. A pid of
// 2147483648 is one past the largest int32, a window number of 4294967296 one past the largest
// uint32, and 5.5 or 1.5 fail where a whole number is needed.
TEST(SimSceneFile, RefusesValuesOfTheWrongTypeOrRange) {
    struct Case {
        const char* scene;
        const char* problem;
    };
    const Case cases[] = {
        {R"({"schema": 2})", "schema"},
        {R"({"displays": [{"frame": [0, 0, 100]}]})", "displays[0].frame"},
        {R"({"displays": [{"frame": [10, 0, 100, 100]}]})", "first display"},
        {R"({"displays": [{"backingScale": 0}]})", "backing scale"},
        {R"({"displays": [{"spaces": [1], "currentSpace": 2}]})", "current Space"},
        {R"({"displays": [{}, {"spaces": [1]}]})", "Space ids"},
        {R"({"applications": [{"pid": 0}]})", "applications[0].pid"},
        {R"({"applications": [{"pid": 2147483648}]})", "applications[0].pid"},
        {R"({"applications": [{"pid": 5.5}]})", "applications[0].pid"},
        {R"({"applications": [{"name": 5}]})", "applications[0].name"},
        {R"({"applications": [{"activationPolicy": "daemon"}]})", "activationPolicy"},
        {R"({"applications": [{"messageDelay": -1}]})",
         "applications[0].messageDelay: expected a number not below 0.0"},
        {R"({"applications": [{"pid": 7}, {"pid": 7}]})", "share the pid"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 8}]})", "owner"},
        {R"({"applications": [{"pid": 7}], "windows": [{"title": "x"}]})", "needs an owner"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "number": 4294967296}]})",
         "windows[0].number"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "alpha": 1.5}]})",
         "windows[0].alpha: expected a number from 0.0 to 1.0"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "spaces": [9]}]})",
         "known Spaces"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "parent": 55}]})", "parent"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "number": 5},
             {"owner": 7, "number": 5}]})",
         "unique"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "object": 3}]})",
         "windows[0].object"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "attributes": {"AXTitle": {"value": {"pointy": 1}}}}]})",
         "AXTitle.value"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "attributes": {"AXTitle": {"error": "bad"}}}]})",
         "AXTitle.error"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, "colour": "red"}]})",
         "unknown key \"colour\""},
        {R"({"fonts": {"systemFontSize": -1}})", "fonts.systemFontSize"},
        {R"({"fonts": {"textWidthRatio": {"bold": "wide"}}})", "fonts.textWidthRatio.bold"},
        {R"({"fonts": {"textWidthRatio": {"medium": 0}}})", "ratios must be finite and positive"},
        {R"({"reduceTransparency": 1})", "reduceTransparency"},
        {R"({"applications": [{"pid": 7}], "frontmost": 8})", "frontmost"},
        {R"({"ownPid": -1})", "ownPid"},
        {R"({"applications": [{"pid": 7}], "ownPid": 7})",
         "scene: the own pid 7 is an application's: the program is none of the scene's "
         "applications"},
        {R"({"applications": [{"pid": 7, "terminated": true}], "ownPid": 7})", "own pid 7"},
        {R"({"applications": [{"unsupportedNotifications": [""]}]})", "notification name"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "attributes": {"AXMain": {"settable": 1}}}]})",
         "AXMain.settable"},
        {R"({"applications": [{"focusedElement": {"pid": 7, "object": 2}}]})",
         "focusedElement.object"},
        {R"({"applications": [{"focusedElement": {"object": 20}}]})", "focusedElement"},
        {R"({"spaceSwitchDelay": -0.5})", "spaceSwitchDelay"},
        {R"({"applications": [{"ignoredRequests": -1}]})", "applications[0].ignoredRequests"},
        {R"({"applications": [{"ignoredRequests": 1.5}]})", "applications[0].ignoredRequests"},
        {R"({"applications": [{"requestDelay": -0.1}]})", "applications[0].requestDelay"},
        {R"({"postEventAccess": 1})", "postEventAccess"},
        {R"({"applications": [{"openAnswer": "maybe"}]})",
         R"(applications[0].openAnswer: expected "itself", "newInstance" or "error")"},
        {R"({"applications": [{"quitAnswer": 1}]})", "applications[0].quitAnswer"},
        {R"({"applications": [{"quitDelay": -1}]})", "applications[0].quitDelay"},
        {R"({"applications": [{"bundlePath": 7}]})", "applications[0].bundlePath"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "closeButton": {"action": "explodes"}}]})",
         "windows[0].closeButton.action"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "closeButton": {"size": 3}}]})",
         "unknown key \"size\""},
        {R"({"applications": [{"pid": 7}],
             "elements": [{"owner": 7, "role": "AXButton", "parentWindow": 9}]})",
         "attached to"},
        {R"({"frontProcessError": 2147483648})", "frontProcessError"},
        {R"({"systemWideAttributes": {"AXRole": {"delay": -1}}})", "AXRole.delay"},
        {R"({"displays": [{}], "spaceFrontProcesses": [{"space": 1, "pid": 7}]})", "front process"},
        {R"({"displays": [{}], "applications": [{"pid": 7}],
             "spaceFrontProcesses": [{"space": 1, "pid": 7}, {"space": 1, "pid": 7}]})",
         "each Space once"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "capture": {"delay": -1}}]})",
         "windows[0].capture.delay"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "capture": {"imageDelta": [1.5, 0]}}]})",
         "windows[0].capture.imageDelta[0]"},
        {R"({"applications": [{"pid": 7}], "windows": [{"owner": 7,
             "capture": {"hidden": true}}]})",
         "unknown key \"hidden\""},
        {R"({"screenCapture": {"contentDelay": -1}})", "screenCapture.contentDelay"},
        {R"({"screenCapture": {"systemVersion": -1}})", "screenCapture.systemVersion"},
        {R"({"screenCapture": {"contentError": "bad"}})", "screenCapture.contentError"},
        {R"({"launchEvent": {"class": "aevt"}})", "needs a class and an id"},
        {R"({"launchEvent": {"class": "aevtx", "id": "oapp"}})", "launchEvent.class"},
        {R"({"launchEvent": {"class": "aevt", "id": "oapp", "parameters": {"prdt": "l\u0001gi"}}})",
         "launchEvent.parameters.prdt"},
        {R"({"loginItemStatus": "maybe"})", "loginItemStatus"},
        {R"({"systemAsleep": "yes"})", "systemAsleep"},
        {R"({"displays": {}})", "displays: expected an array"},
        {R"([])", "expected an object"},
    };
    // A fresh error string for each case, so a message left by an earlier case cannot satisfy the
    // check.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(readScene(json::parse(c.scene), &error)) << c.scene;
        EXPECT_NE(error.find(c.problem), std::string::npos)
            << c.scene << " gave: " << error << " (expected " << c.problem << ")";
    }
}

TEST(SimSceneFile, ReadsALargeSceneInTimeLinearInItsSize) {
    // 40,000 windows shared out over 100 applications: every window added looks up its number,
    // object and place among its application's windows, which must not mean a walk over all
    // the windows before it.
    json windows = json::array();
    json applications = json::array();
    // Pids 1000 to 1099; window w belongs to the application w mod 100, so each holds 400 windows.
    for (int a = 0; a < 100; ++a) {
        applications.push_back({{"pid", 1000 + a}});
    }
    for (int w = 0; w < 40'000; ++w) {
        windows.push_back({{"owner", 1000 + w % 100}, {"title", "Window " + std::to_string(w)}});
    }
    const json text = {{"displays", json::array({json::object()})},
                       {"applications", applications},
                       {"windows", windows}};
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    const auto scene = readScene(text, &error);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(scene) << error;
    EXPECT_EQ(scene->windows.size(), 40'000u);
    // Numbers continue from 100, so the 40,000th window is 100 + 39,999.
    EXPECT_EQ(scene->windows.back().number, 100u + 39'999u);
    // Objects likewise count up from firstInterfaceObject.
    EXPECT_EQ(scene->windows.back().object, firstInterfaceObject + 39'999u);
    // The 400th window of an application cascades like its 10th.
    EXPECT_EQ(scene->windows.back().frame.origin, scene->windows[38'999].frame.origin);
    // About two seconds in a sanitizer build, where the quadratic reader took a minute.
    EXPECT_LT(took.count(), 20.0);
}

TEST(SimSceneFile, DemoSceneHasTheDesktopTheProgramShows) {
    std::string error;
    // The demo scene shipped in the source tree, found through the source folder the build
    // defines.
    auto scene =
        readSceneFile(std::string(TOVALINE_SOURCE_DIR) + "/examples/demo-scene.json", &error);
    ASSERT_TRUE(scene) << error;
    ASSERT_EQ(scene->displays.size(), 1u);
    EXPECT_EQ(scene->displays[0].spaces.size(), 2u);
    ASSERT_EQ(scene->processes.size(), 5u);
    std::set<std::int32_t> owners;
    int minimized = 0, sheets = 0, elsewhere = 0;
    for (const auto& w : scene->windows) {
        owners.insert(w.owner);
        minimized += w.minimized;
        sheets += w.parent != 0;
        // A window counts as elsewhere when its Space list is anything other than exactly the
        // current Space.
        elsewhere += w.spaces != std::vector<std::uint64_t>{scene->displays[0].currentSpace};
    }
    EXPECT_EQ(owners.size(), 4u); // one application has no window
    EXPECT_GE(scene->windows.size(), 9u);
    EXPECT_LE(scene->windows.size(), 12u);
    EXPECT_EQ(minimized, 1);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(elsewhere, 1);
    EXPECT_TRUE(scene->frontmost);
    // Desktop::make must accept the scene as well as the reader.
    EXPECT_TRUE(Desktop::make(*scene));
}

// `levels` arrays, one within the other.
std::string nestedArrays(std::size_t levels) {
    // Three levels give the text [[[]]].
    return std::string(levels, '[') + std::string(levels, ']');
}

// Zero levels give an empty value; each step wraps the previous value in a one-element array, so
// two levels give an array holding an array holding the empty value.
PropertyValue nestedValue(int levels) {
    PropertyValue value;
    for (int i = 0; i < levels; ++i) {
        value = PropertyArray{std::move(value)};
    }
    return value;
}

class SimSceneFileOnDisk : public testsupport::TempFolderTest {};

TEST_F(SimSceneFileOnDisk, RefusesNestingBeyondTheLimitWithoutRecursing) {
    // The scene object and its list are two levels; 64 in all is the most a file may hold.
    const std::string deep = nestedArrays(50'000);
    const std::string window = R"({"applications": [{"pid": 7}], "windows": [{"owner": 7, )";
    std::string nestedObjects;
    for (int i = 0; i < 50'000; ++i) {
        nestedObjects += R"({"a": )";
    }
    nestedObjects += "1" + std::string(50'000, '}');
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"extraListEntries": [)" + nestedArrays(62) + "]}", true},
        {R"({"extraListEntries": [)" + nestedArrays(63) + "]}", false},
        {R"({"extraListEntries": [)" + deep + "]}", false},
        {window + R"("listEntry": {"kCGWindowName": )" + deep + "}}]}", false},
        {window + R"("attributes": {"AXTitle": {"value": {"elements": )" + deep + "}}}}]}", false},
        {R"({"displays": [{"screenNumber": )" + deep + "}]}", false},
        // Too deep comes first, before the text breaks off.
        {R"({"extraListEntries": )" + std::string(50'000, '['), false},
        {nestedObjects, false},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case and read from disk, so the file reader's
        // nesting check is tested, not only readScene.
        testsupport::writeFile(path("scene.json"), c.text);
        std::string error;
        const auto scene = readSceneFile(path("scene.json"), &error);
        EXPECT_EQ(scene.has_value(), c.accepted) << c.text.substr(0, 80);
        if (!c.accepted) {
            // The message is exact for every refusal, whatever the place of the nesting.
            EXPECT_EQ(error, "nested too deeply");
        }
    }
}

TEST_F(SimSceneFileOnDisk, ReadsOnlyARegularFileWithinTheLimit) {
    // A FIFO and /dev/zero have no end a reader could wait for, so both must be turned away before
    // any read.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    testsupport::writeFile(path("huge"), "");
    // One byte over sceneFileLimit; resize_file sets the size without writing the bytes.
    std::filesystem::resize_file(path("huge"), sceneFileLimit + 1);
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {path("fifo"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {path("huge"), "larger than 64 MiB"},
        {path("missing"), "cannot be opened (No such file or directory)"},
    };
    for (const auto& [file, problem] : cases) {
        std::string error;
        EXPECT_FALSE(readSceneFile(file, &error)) << file;
        EXPECT_EQ(error, problem) << file;
    }
}

TEST(SimScene, ValuesNestedTooDeeplyAreRefusedInScenesBuiltInCode) {
    // The list of extra entries is the first level.
    SceneBuilder b;
    // In a scene built in code the extra list itself is the first level, so 63 nested arrays are
    // accepted and 64 are refused.
    b.scene().extraListEntries = {nestedValue(63)};
    EXPECT_FALSE(b.problem());
    b.scene().extraListEntries = {nestedValue(64)};
    EXPECT_EQ(b.problem(), "extra list entries nested too deeply");

    SceneBuilder w;
    w.window(w.application("App"), "Doc", [](WindowSpec& spec) {
        // A window's list entry is checked when the desktop is made, and the error names the
        // window number.
        spec.listEntry = {{"deep", nestedValue(64)}};
    });
    std::string error;
    EXPECT_FALSE(w.desktop(&error));
    EXPECT_EQ(error, "window 100: list entries nested too deeply");
}

// A scene of processes with these pids (a negative one: terminated) and this own pid.
Scene sceneOfPids(std::initializer_list<std::int32_t> pids, std::int32_t own) {
    Scene scene;
    for (const std::int32_t pid : pids) {
        ProcessSpec process;
        // A negative pid encodes a terminated process with the positive pid.
        process.pid = pid < 0 ? -pid : pid;
        process.terminated = pid < 0;
        scene.processes.push_back(process);
    }
    scene.ownPid = own;
    return scene;
}

// The scene's own pid wins when set; with 0 the real pid is used unless any application has it,
// terminated ones included, and then the lowest positive pid no application has: 3 for pids 1, 2
// and 600, and 2 for 1 and 600 both terminated.
TEST(SimOwnPid, IsTheScenesOrTheRealOneOrAPidNoApplicationHas) {
    struct Case {
        const char* name;
        Scene scene;
        std::int32_t real;
        std::int32_t own;
    };
    const Case cases[] = {
        {"the scene's", sceneOfPids({501}, 4242), 600, 4242},
        {"the real one", sceneOfPids({501}, 0), 600, 600},
        {"not a running application's", sceneOfPids({1, 2, 600}, 0), 600, 3},
        {"not a terminated one's", sceneOfPids({-1, -600}, 0), 600, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modelledOwnPid(c.scene, c.real), c.own) << c.name;
    }
}

// A launch takes one above the highest pid, terminated ones included, so 503 and terminated 501
// give 504; the own pid is passed over, so own 504 gives 505. An empty scene gives 2 because 1 is
// the own pid. When the step above would go past the largest int32 or land on it as the own pid,
// the lowest free pid that is not the own one is taken: 4 with 1, 2 and the largest in use and own
// 3, and 2 with 1 and the largest minus one and the largest as own pid.
TEST(SimOwnPid, ALaunchTakesThePidAboveTheHighestButNeverTheOwnOne) {
    constexpr std::int32_t last = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        Scene scene;
        std::int32_t next;
    };
    const Case cases[] = {
        {"above the highest", sceneOfPids({503, -501}, 1), 504},
        {"passing over the own pid", sceneOfPids({501, 503}, 504), 505},
        {"in an empty scene", sceneOfPids({}, 1), 2},
        {"the lowest free once the pids above are spent", sceneOfPids({1, 2, last}, 3), 4},
        {"passing over the own pid up to the last", sceneOfPids({1, last - 1}, last), 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextLaunchPid(c.scene), c.next) << c.name;
    }
}

TEST(SimOwnPid, ADesktopWhoseRealPidAnApplicationHasModelsAnotherWhichItWritesAndNoLaunchTakes) {
    // An application given this process's real pid forces the desktop to model another own pid.
    const auto real = static_cast<std::int32_t>(::getpid());
    SceneBuilder b;
    const std::int32_t mine = b.application("Mine", [&](ProcessSpec& p) { p.pid = real; });
    const auto desktop = b.desktop();
    ASSERT_TRUE(desktop);
    const std::int32_t own = desktop->ownPid();
    EXPECT_NE(own, mine);
    // No running application has the modelled own pid.
    EXPECT_EQ(desktop->runningApplication(own), std::nullopt);
    EXPECT_EQ(desktop->runningApplication(mine)->name, "Mine");

    // A second process reads the scene the desktop writes, and models the same own process.
    std::string error;
    // The written scene records the own pid, so a desktop made from it in another process models
    // the same one.
    auto written = readScene(writeScene(desktop->scene()), &error);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(written->ownPid, own);
    EXPECT_EQ(Desktop::make(*written)->ownPid(), own);

    ProcessSpec process = b.scene().processes.front();
    process.pid = own;
    // A launch with the own pid is refused, while the pid nextLaunchPid gives is accepted.
    EXPECT_FALSE(desktop->launch(process));
    process.pid = nextLaunchPid(desktop->scene());
    EXPECT_TRUE(desktop->launch(process));
}

class SimBundle : public testsupport::TempFolderTest {};

TEST_F(SimBundle, ReadsInfoJsonBesideTheExecutable) {
    testsupport::writeFile(path("Info.json"),
                           R"({"CFBundleIdentifier": "local.test.app", "CFBundleVersion": 3})");
    auto bundle = loadBundle(folder());
    EXPECT_EQ(bundle.folder, folder());
    EXPECT_EQ(bundle.bundleIdentifier(), "local.test.app");
    // infoString gives only string values; the number here gives none, though it still counts
    // among the two entries.
    EXPECT_FALSE(bundle.infoString("CFBundleVersion")); // not a string
    EXPECT_EQ(bundle.info.size(), 2u);

    const std::string deep =
        R"({"CFBundleIdentifier": "local.test.app", "deep": )" + nestedArrays(50'000) + "}";
    // A top-level array, broken JSON, an empty identifier and 50,000 levels of nesting each leave
    // the bundle without an identifier.
    for (const std::string& text :
         {std::string(R"(["not", "an", "object"])"), std::string("{broken"),
          std::string(R"({"CFBundleIdentifier": ""})"), deep}) {
        testsupport::writeFile(path("Info.json"), text);
        EXPECT_FALSE(loadBundle(folder()).bundleIdentifier()) << text.substr(0, 80);
    }
    std::filesystem::remove(path("Info.json"));
    // A FIFO named Info.json is not read at all, so loading does not wait on it and the info stays
    // empty.
    ASSERT_EQ(::mkfifo(path("Info.json").c_str(), 0600), 0);
    EXPECT_TRUE(loadBundle(folder()).info.empty());
    std::filesystem::remove(path("Info.json"));
    // Without the file the info is empty as well.
    EXPECT_TRUE(loadBundle(folder()).info.empty());
    EXPECT_FALSE(executableFolder().empty());

    // The running program's bundle knows the executable, this test program.
    const Bundle running = runningBundle();
    // The executable is this test program, and the bundle's folder is the folder holding it.
    EXPECT_EQ(running.executable.filename(), "platform_SimScene_test");
    EXPECT_EQ(running.folder, running.executable.parent_path());
    EXPECT_EQ(running.executable, executablePath());
}

TEST(SimBundleOfTheBuild, IsTheInformationFileOfADevelopmentBuild) {
    // The information file in the build's output folder, found through the folder the build
    // defines.
    const auto bundle = loadBundle(TOVALINE_BIN_DIR);
    EXPECT_EQ(bundle.displayName(), "Tovaline");
    EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), "1.0");
    EXPECT_EQ(bundle.infoString("CFBundleVersion"), "1");
    EXPECT_FALSE(bundle.bundleIdentifier());
    // Three keys and no bundle identifier.
    EXPECT_EQ(bundle.info.size(), 3u); // nothing else: no update settings

    // Without the file: the name and version a bundle without information has.
    EXPECT_EQ(platform::Bundle{}.displayName(), "Tovaline");
    EXPECT_EQ(platform::Bundle{}.shortVersion(), "Unknown");
}

TEST(SimIdentifiers, SequentialAndRandomIdentifiersHaveTheUUIDForm) {
    // The sequential source counts in the last group, with the other groups fixed, starting at 1.
    SequentialIdentifierSource sequential;
    EXPECT_EQ(sequential.newIdentifier(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(sequential.newIdentifier(), "00000000-0000-4000-8000-000000000002");
    RandomIdentifierSource random;
    auto a = random.newIdentifier();
    auto b = random.newIdentifier();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Hyphens sit at positions 8, 13, 18 and 23; every other character must be an uppercase hex
    // digit.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) &&
                        !std::islower(static_cast<unsigned char>(a[i])));
        }
    }
    // Position 14 is the version digit, 4 in each identifier.
    EXPECT_EQ(a[14], '4');
}

} // namespace
