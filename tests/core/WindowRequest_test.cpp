/*
 * Tests how a window request (an id, a generation and an operation) packs into one 64-bit word and
 * unpacks again. It covers the refusals of make and fromWord, the mapping of raw numbers to
 * operations, and ClosedWindowEvidence::confirms, which decides from partly unknown facts whether
 * a window is known to be closed.
 */
#include "core/WindowRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using SwitcherCore::ClosedWindowEvidence;
using SwitcherCore::WindowOperation;
using SwitcherCore::windowOperation;
using SwitcherCore::WindowRequest;

// Only 0, 1 and 2 name operations, in the order activate, closeWindow, quitApplication.
TEST(WindowOperation, RawValuesAboveQuitAreNotOperations) {
    EXPECT_EQ(windowOperation(0), WindowOperation::activate);
    EXPECT_EQ(windowOperation(1), WindowOperation::closeWindow);
    EXPECT_EQ(windowOperation(2), WindowOperation::quitApplication);
    EXPECT_EQ(windowOperation(3), std::nullopt);
    EXPECT_EQ(windowOperation(UINT64_MAX), std::nullopt);
}

// The word is built at compile time where the request is a constant.
static_assert(WindowRequest::make(5, 7, WindowOperation::closeWindow)->word() ==
              0x0000'0007'4000'0005);

// One row of the round-trip table: the fields given to make and the word they must pack into.
struct PackCase {
    std::uint32_t id;
    std::uint64_t generation;
    WindowOperation operation;
    std::uint64_t word;
};

// The rows fix the layout: the id in the low 30 bits, the operation in bits 30 and 31, and the
// generation in the high 32 bits. For id 5, generation 7 and closeWindow (1): 7<<32 | 1<<30 | 5 =
// 0x0000'0007'4000'0005. The rows reach each field's smallest valid value, 1, and its largest:
// 0x3FFF'FFFF for the id, 0xFFFF'FFFF for the generation.
TEST(WindowRequest, PacksAndUnpacksAtTheFieldBoundaries) {
    const PackCase cases[] = {
        {5, 7, WindowOperation::closeWindow, 0x0000'0007'4000'0005},
        {0x3FFF'FFFF, 0xFFFF'FFFF, WindowOperation::quitApplication, 0xFFFF'FFFF'BFFF'FFFF},
        {1, 1, WindowOperation::activate, 0x0000'0001'0000'0001},
        {0x3FFF'FFFF, 1, WindowOperation::activate, 0x0000'0001'3FFF'FFFF},
        {1, 0xFFFF'FFFF, WindowOperation::closeWindow, 0xFFFF'FFFF'4000'0001},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.word);
        // Each row is checked both ways: make must give the word, and fromWord on that word must
        // give back an equal request with the same three fields.
        const auto request = WindowRequest::make(c.id, c.generation, c.operation);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->word(), c.word);
        const auto unpacked = WindowRequest::fromWord(c.word);
        ASSERT_TRUE(unpacked.has_value());
        EXPECT_EQ(*unpacked, *request);
        EXPECT_EQ(unpacked->id(), c.id);
        EXPECT_EQ(unpacked->generation(), c.generation);
        EXPECT_EQ(unpacked->operation(), c.operation);
    }
}

TEST(WindowRequest, RefusesValuesThatCannotBePacked) {
    // 0x4000'0000 is the first id needing a 31st bit. Ids and generations of 0 are refused, as are
    // generations wider than 32 bits.
    EXPECT_EQ(WindowRequest::make(0x4000'0000, 1, WindowOperation::activate), std::nullopt);
    EXPECT_EQ(WindowRequest::make(0xFFFF'FFFF, 1, WindowOperation::activate), std::nullopt);
    EXPECT_EQ(WindowRequest::make(0, 1, WindowOperation::activate), std::nullopt);
    EXPECT_EQ(WindowRequest::make(1, 0, WindowOperation::activate), std::nullopt);
    EXPECT_EQ(WindowRequest::make(1, 0x1'0000'0000, WindowOperation::activate), std::nullopt);
    EXPECT_EQ(WindowRequest::make(1, UINT64_MAX, WindowOperation::activate), std::nullopt);
    // An enum holding a value outside its cases would spill into the generation bits.
    EXPECT_EQ(WindowRequest::make(1, 1, static_cast<WindowOperation>(3)), std::nullopt);
    EXPECT_EQ(WindowRequest::make(1, 1, static_cast<WindowOperation>(7)), std::nullopt);
}

TEST(WindowRequest, RefusesInvalidWords) {
    // Here id and generation are both 1, so only the operation bits make the word invalid.
    EXPECT_EQ(WindowRequest::fromWord(0x1'C000'0001), std::nullopt); // operation bits 3
    EXPECT_EQ(WindowRequest::fromWord(0x1'0000'0000), std::nullopt); // id 0
    EXPECT_EQ(WindowRequest::fromWord(5), std::nullopt);             // generation 0
    EXPECT_EQ(WindowRequest::fromWord(0), std::nullopt);
    EXPECT_EQ(WindowRequest::fromWord(UINT64_MAX), std::nullopt); // operation bits 3
}

// Equality needs id, generation and operation all to match; changing any one makes the requests
// unequal.
TEST(WindowRequest, ComparesEveryField) {
    const auto base = WindowRequest::make(5, 7, WindowOperation::activate);
    EXPECT_EQ(base, WindowRequest::make(5, 7, WindowOperation::activate));
    EXPECT_NE(base, WindowRequest::make(6, 7, WindowOperation::activate));
    EXPECT_NE(base, WindowRequest::make(5, 8, WindowOperation::activate));
    EXPECT_NE(base, WindowRequest::make(5, 7, WindowOperation::closeWindow));
}

// The three window facts may be unknown (nullopt), while whether the handle is invalid is always
// known.
struct EvidenceCase {
    std::optional<bool> inPublishedWindows;
    std::optional<bool> hasSpace;
    std::optional<bool> minimized;
    bool invalidHandle;
    bool confirms;
};

// The table confirms a close only when it is known that the window is in no published list and on
// no Space, and it is also known not to be minimized or its handle is invalid. An invalid handle
// makes up for an unknown minimized state, but not for an unknown list or Space state.
TEST(ClosedWindowEvidence, OnlyKnownAbsenceConfirmsAClose) {
    const std::optional<bool> unknown;
    // Prints an optional as yes, no or unknown for the trace message.
    const auto show = [](std::optional<bool> v) { return v ? (*v ? "yes" : "no") : "unknown"; };
    const EvidenceCase cases[] = {
        {false, false, false, false, true},
        {false, false, true, false, false}, // minimized windows are on no Space either
        {false, false, true, true, true},
        {false, false, unknown, false, false},
        {false, false, unknown, true, true},
        {unknown, false, false, true, false},
        {false, unknown, false, true, false},
        {true, false, false, true, false},
        {false, true, false, true, false},
    };
    for (const EvidenceCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "published " << show(c.inPublishedWindows) << ", space " << show(c.hasSpace)
                     << ", minimized " << show(c.minimized) << ", invalid " << c.invalidHandle);
        EXPECT_EQ(ClosedWindowEvidence::confirms(c.inPublishedWindows, c.hasSpace, c.minimized,
                                                 c.invalidHandle),
                  c.confirms);
    }
}
