#pragma once

// User defaults: the application's small, persistent settings by key. This application keeps
// only Bool flags that remember one-time prompts; a key never set, or one holding another kind
// of value, reads as false.

#include <map>
#include <string>
#include <string_view>

namespace platform {

class Defaults {
public:
    virtual ~Defaults() = default;

    virtual bool boolForKey(std::string_view key) = 0;
    // Keeps `value` under `key` (written through to the store at once).
    virtual void setBool(bool value, std::string_view key) = 0;
};

// Defaults held in memory only, for tests and for a process without a place to keep them.
class MemoryDefaults final : public Defaults {
public:
    bool boolForKey(std::string_view key) override {
        const auto found = values_.find(key);
        return found != values_.end() && found->second;
    }
    void setBool(bool value, std::string_view key) override { values_[std::string(key)] = value; }

private:
    std::map<std::string, bool, std::less<>> values_;
};

} // namespace platform
