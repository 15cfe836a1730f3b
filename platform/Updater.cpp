/*
 * Compares dotted version strings part by part and reads a feed item's short version.
 * compareVersions repeatedly calls takePart on both views, which consumes one part from the front,
 * and hands each pair to compareParts, which orders it as a number when both parts are digits and
 * as text otherwise.
 */
#include "platform/Updater.h"

#include <algorithm>

namespace platform {

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part of `version` before its first dot, taken off with the dot; "0" once nothing is left.
std::string_view takePart(std::string_view& version) {
    // An exhausted side keeps yielding "0", so "1.2" equals "1.2.0".
    if (version.empty()) {
        return "0";
    }
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    // Without a dot the whole rest is taken and the view empties, which ends the loop in
    // compareVersions.
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
    return part;
}

int compareParts(std::string_view a, std::string_view b) {
    if (allDigits(a) && allDigits(b)) {
        // Numbers of any length: without their leading zeros, the longer one is larger.
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
    }
    // Equal-length digit parts compare as text in numeric order; parts such as "2a" compare byte
    // by byte.
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

} // namespace

int compareVersions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        if (const int order = compareParts(takePart(a), takePart(b)); order != 0) {
            return order;
        }
    }
    return 0;
}

std::optional<std::string> UpdateItem::shortVersion() const {
    if (const PropertyValue* own = properties.find(shortVersionAttribute)) {
        if (const std::string* text = own->string()) {
            return *text;
        }
    }
    // Reached when the item's own attribute is missing or not a string.
    if (const PropertyValue* enclosure = properties.find(enclosureAttribute)) {
        if (const PropertyValue* inner = enclosure->find(shortVersionAttribute)) {
            if (const std::string* text = inner->string()) {
                return *text;
            }
        }
    }
    return std::nullopt;
}

} // namespace platform
