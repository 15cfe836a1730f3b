/*
 * Checks the trace vocabulary and the trace event record. Each TraceKind's raw value is its
 * position, 0 to 102, and traceKind maps raw values back, refusing anything past the end.
 * TraceEvent must round-trip through JSON with every integer exact, even those a double cannot
 * hold. fromJSON must refuse a missing key, a wrongly typed value, an out-of-range value or a
 * non-finite number, and it ignores extra keys. The last test checks that the shared recorder in
 * this process has no rings and counts nothing.
 */
#include "core/DevelopmentTrace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;
using SwitcherCore::DevelopmentTrace;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;
using SwitcherCore::traceKind;
using SwitcherCore::traceKindCount;

namespace {

// These are all the keys toJSON writes. The round-trip test compares the object's size with this
// list, so a new field must be added here too.
const std::vector<std::string> fieldNames = {"kind",         "time",      "session",
                                             "intent",       "window",    "serverWindow",
                                             "pid",          "actualPID", "actualServerWindow",
                                             "revision",     "count",     "index",
                                             "code",         "detail",    "durationNS",
                                             "catalogAgeNS", "display",   "cardWidth",
                                             "cardHeight",   "fontSize"};

// Every field away from its default, integers at the edges of their types; 2^53 + 1 has no
// exact double, so it survives only if integers never pass through one.
TraceEvent extremeEvent() {
    TraceEvent event;
    event.kind = TraceKind::closeHandoff;
    // The largest uint64 checks that time is carried as an unsigned 64-bit integer.
    event.time = std::numeric_limits<std::uint64_t>::max();
    event.session = (std::uint64_t{1} << 53) + 1;
    event.intent = 1;
    event.window = std::numeric_limits<std::uint32_t>::max();
    event.serverWindow = 77;
    event.pid = std::numeric_limits<std::int32_t>::min();
    event.actualPID = std::numeric_limits<std::int32_t>::max();
    event.actualServerWindow = 78;
    // Only the top and bottom bits are set, so the value passes through a signed or double form
    // only if every bit comes back.
    event.revision = 0x8000'0000'0000'0001;
    event.count = -5;
    event.index = 3;
    event.code = -25202;
    // The smallest int64, paired with a test that refuses 2^63, pins detail to the signed range.
    event.detail = std::numeric_limits<std::int64_t>::min();
    event.durationNS = 123'456'789;
    event.catalogAgeNS = 42;
    event.display = 2;
    event.cardWidth = 0.1;
    // A finite but huge negative double must come back unchanged.
    event.cardHeight = -1e300;
    event.fontSize = 13.5;
    return event;
}

} // namespace

// 103 kinds, with landmarks every eight positions and at the last one, 102. The conversion back
// must refuse 103, just past the end, as well as the largest uint16.
TEST(TraceKind, RawValueIsThePositionInTheVocabulary) {
    EXPECT_EQ(traceKindCount, 103);
    const std::pair<TraceKind, std::uint16_t> landmarks[] = {
        {TraceKind::sessionBegin, 0},
        {TraceKind::tapAvailability, 8},
        {TraceKind::panelPresented, 16},
        {TraceKind::focusRead, 24},
        {TraceKind::originRepair, 32},
        {TraceKind::commandObservation, 40},
        {TraceKind::catalogFocus, 48},
        {TraceKind::closeRefresh, 56},
        {TraceKind::previewResolution, 64},
        {TraceKind::inputRecovery, 72},
        {TraceKind::previewMetadataInvalid, 80},
        {TraceKind::secureInput, 88},
        {TraceKind::previewWorkerDetached, 96},
        {TraceKind::closeHandoff, 102},
    };
    for (const auto& [kind, raw] : landmarks) {
        EXPECT_EQ(static_cast<std::uint16_t>(kind), raw);
        EXPECT_EQ(traceKind(raw), kind);
    }
    EXPECT_EQ(traceKind(103), std::nullopt);
    EXPECT_EQ(traceKind(std::numeric_limits<std::uint16_t>::max()), std::nullopt);
}

TEST(TraceEvent, UnsetFieldsAreZeroExceptIndex) {
    // Designated initializers leave the other fields at their defaults. index defaults to -1, and
    // every other unset field writes 0.
    const TraceEvent event{.kind = TraceKind::commit, .time = 9, .window = 4};
    EXPECT_EQ(event.kind, TraceKind::commit);
    EXPECT_EQ(event.index, -1);
    const json object = event.toJSON();
    for (const std::string& name : fieldNames) {
        if (name != "kind" && name != "time" && name != "window" && name != "index") {
            EXPECT_EQ(object.at(name), 0) << name;
        }
    }
}

// The round trip is checked on the object and again after dump and parse, the way a trace file
// carries it. A default event must also round-trip.
TEST(TraceEvent, JSONRoundTripsEveryFieldExactly) {
    const TraceEvent event = extremeEvent();
    const json object = event.toJSON();

    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), fieldNames.size());
    for (const std::string& name : fieldNames) {
        EXPECT_TRUE(object.contains(name)) << name;
    }
    EXPECT_EQ(object.at("kind"), 102);

    EXPECT_EQ(TraceEvent::fromJSON(object), event);
    // Through text as well, the way a trace file would carry it.
    EXPECT_EQ(TraceEvent::fromJSON(json::parse(object.dump())), event);
    EXPECT_EQ(TraceEvent::fromJSON(TraceEvent{}.toJSON()), TraceEvent{});

    // A non-finite value cannot be carried; it never comes back as some other number.
    TraceEvent unwritable = event;
    // A NaN fontSize must make fromJSON refuse the object, both directly and after text. nlohmann
    // writes a non-finite number as null when dumping, and null is a wrong type.
    unwritable.fontSize = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(TraceEvent::fromJSON(unwritable.toJSON()), std::nullopt);
    EXPECT_EQ(TraceEvent::fromJSON(json::parse(unwritable.toJSON().dump())), std::nullopt);
}

// Every field is tried both missing and replaced by a string, bool, null, array or object. Each of
// these must be refused, whatever that field's own type is.
TEST(TraceEvent, JSONMissingKeysAndWrongTypesAreRefused) {
    const json valid = extremeEvent().toJSON();
    for (const std::string& name : fieldNames) {
        SCOPED_TRACE(name);
        json missing = valid;
        missing.erase(name);
        EXPECT_EQ(TraceEvent::fromJSON(missing), std::nullopt);

        for (const json& wrong :
             {json("1"), json(true), json(nullptr), json::array({1}), json::object()}) {
            json changed = valid;
            changed[name] = wrong;
            EXPECT_EQ(TraceEvent::fromJSON(changed), std::nullopt) << wrong.dump();
        }
    }
    // A root that is not an object is refused as a whole.
    EXPECT_EQ(TraceEvent::fromJSON(json::array()), std::nullopt);
    EXPECT_EQ(TraceEvent::fromJSON(json(nullptr)), std::nullopt);
    EXPECT_EQ(TraceEvent::fromJSON(json(5)), std::nullopt);

    // Keys that are not fields do not matter.
    json extra = valid;
    // An unknown key is ignored, so the event still compares equal to the extreme one.
    extra["note"] = "kept elsewhere";
    EXPECT_EQ(TraceEvent::fromJSON(extra), extremeEvent());
}

// Bounds come from each field's C++ type: kind up to 102, window up to 2^32 − 1, and pid within
// int32. A double never fills an integer field, so 1.0 and 5.0 are refused. detail refuses 2^63,
// which is out of range as a signed value, and "1e19", which parses as a double. A 2^64 literal is
// too large for uint64, so nlohmann parses it as a double. Double fields take an integer (200) and
// -0.0, but no NaN or infinity.
TEST(TraceEvent, JSONValuesOutOfRangeAreRefused) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        std::string name;
        json value;
        bool accepted;
    } cases[] = {
        {"kind", 102, true},
        {"kind", 103, false},
        {"kind", -1, false},
        {"kind", 65536, false},
        {"kind", 1.0, false},
        {"time", -1, false},
        {"time", 1.5, false},
        {"time", 5.0, false}, // integers are never read from a double
        {"window", 4294967295u, true},
        {"window", 4294967296u, false},
        {"window", -1, false},
        {"pid", -2147483648LL, true},
        {"pid", -2147483649LL, false},
        {"pid", 2147483648LL, false},
        {"index", -1, true},
        {"detail", std::numeric_limits<std::int64_t>::min(), true},
        {"detail", std::uint64_t{1} << 63, false},
        {"detail", json::parse("1e19"), false},
        {"durationNS", json::parse("18446744073709551616"), false}, // 2^64 parses as a double
        {"cardWidth", 200, true},
        {"cardWidth", -0.0, true},
        {"cardWidth", std::numeric_limits<double>::quiet_NaN(), false},
        {"cardHeight", infinity, false},
        {"fontSize", -infinity, false},
    };
    const json valid = extremeEvent().toJSON();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " = " + c.value.dump());
        json changed = valid;
        changed[c.name] = c.value;
        EXPECT_EQ(TraceEvent::fromJSON(changed).has_value(), c.accepted);
    }
}

// shared() always returns the same instance. This process has neither an input ring nor a
// background ring, so both record calls leave the sequence, the drop counters and the batch at
// zero. run must look like a version-4 UUID in uppercase hex, with a 4 opening the third group and
// 8 to B opening the fourth.
TEST(DevelopmentTrace, RecorderIsOneDormantInstance) {
    DevelopmentTrace& trace = DevelopmentTrace::shared();
    EXPECT_EQ(&trace, &DevelopmentTrace::shared());
    EXPECT_FALSE(trace.hasInputRing());
    EXPECT_FALSE(trace.hasBackgroundRing());

    trace.record(extremeEvent());
    trace.recordBackground(extremeEvent());
    EXPECT_EQ(trace.sequence(), 0u);
    EXPECT_EQ(trace.inputDropped(), 0u);
    EXPECT_EQ(trace.backgroundDropped(), 0u);
    EXPECT_EQ(trace.writeFailures(), 0u);
    EXPECT_TRUE(trace.batch().data.empty());
    EXPECT_EQ(trace.batch().records, 0);
    EXPECT_EQ(trace.batch().limit, 65536);
    EXPECT_FALSE(trace.batching());

    EXPECT_LE(trace.started(), DevelopmentTrace::uptimeNanoseconds());
    EXPECT_TRUE(std::regex_match(
        trace.run(),
        std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << trace.run();
}
