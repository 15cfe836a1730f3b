#pragma once

// The application's bundle: the folder of the running executable, with its information file
// "Info.json" beside it; and the source of fresh identifiers for temporary names.

#include "platform/PropertyValue.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Bundle {
    // The information file in the bundle's folder, and the most of it that is read.
    static constexpr std::string_view infoFileName = "Info.json";
    static constexpr std::size_t infoFileLimit = std::size_t{1} << 20;

    std::filesystem::path folder;
    // The top-level keys of "Info.json"; empty when the file is missing or unreadable.
    PropertyDictionary info;
    // The running executable, read once when the program starts: the program launches its
    // preview worker from it. Empty when it could not be read.
    std::filesystem::path executable{};

    // The value under `key`, or none.
    const PropertyValue* infoValue(std::string_view key) const { return findEntry(info, key); }
    // The value under `key` when it is a string.
    std::optional<std::string> infoString(std::string_view key) const {
        const PropertyValue* value = infoValue(key);
        const std::string* text = value != nullptr ? value->string() : nullptr;
        return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    }
    // "CFBundleIdentifier"; absent when missing, not a string or empty.
    std::optional<std::string> bundleIdentifier() const {
        auto identifier = infoString("CFBundleIdentifier");
        if (identifier && identifier->empty()) {
            return std::nullopt;
        }
        return identifier;
    }
    // "CFBundleDisplayName", or "Tovaline" when it is missing or not a string.
    std::string displayName() const {
        return infoString("CFBundleDisplayName").value_or("Tovaline");
    }
    // "CFBundleShortVersionString", or "Unknown" when it is missing or not a string.
    std::string shortVersion() const {
        return infoString("CFBundleShortVersionString").value_or("Unknown");
    }
};

// Fresh identifiers in the text form of a UUID ("8-4-4-4-12" upper-case hexadecimal digits).
class IdentifierSource {
public:
    virtual ~IdentifierSource() = default;
    virtual std::string newIdentifier() = 0;
};

// Random version-4 UUIDs from the system's random source.
class RandomIdentifierSource final : public IdentifierSource {
public:
    std::string newIdentifier() override;
};

} // namespace platform
