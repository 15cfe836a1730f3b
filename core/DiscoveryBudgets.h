#pragma once

// The pure pieces of window discovery. Reading another application through Accessibility can
// take a whole messaging timeout per call, so the catalog works in slices bounded by a count and
// a time budget and merges what each slice found. Every time is uptime seconds; the budgeted
// walks read their clock through a callback, again before each further step.

#include "core/FatalError.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace SwitcherCore {

// The outcome of reading one discovery candidate.
template <typename Record> class WindowScanRead {
public:
    enum class Kind : std::uint8_t {
        value,       // a usable record
        excluded,    // read, but not a window to list
        unavailable, // could not be read now (a timeout, for example)
    };

    static WindowScanRead value(Record record) {
        return WindowScanRead(Kind::value, std::move(record));
    }
    static WindowScanRead excluded() { return WindowScanRead(Kind::excluded, std::nullopt); }
    static WindowScanRead unavailable() { return WindowScanRead(Kind::unavailable, std::nullopt); }

    Kind kind() const { return kind_; }
    // The record of a `value` read.
    const std::optional<Record>& record() const& { return record_; }
    std::optional<Record>&& record() && { return std::move(record_); }

private:
    WindowScanRead(Kind kind, std::optional<Record> record)
        : kind_(kind), record_(std::move(record)) {}

    Kind kind_;
    std::optional<Record> record_;
};

// Reads a list of candidates a few at a time, collecting the usable records in candidate order.
template <typename Element, typename Record> class ChunkedWindowScan {
public:
    ChunkedWindowScan() = default;
    explicit ChunkedWindowScan(std::vector<Element> elements) : elements_(std::move(elements)) {}

    // Reads at most `limit` candidates, and starts no further read once `timeBudget` seconds have
    // passed on `now`. The first candidate of a call is read whatever the clock says, so every
    // call on an unfinished scan makes progress. Returns how many candidates were read.
    // `limit` below 1 or a budget that is not above 0 is a programming error.
    template <typename Now, typename Read>
    requires std::convertible_to < std::invoke_result_t<Now&>,
    double >
        &&std::convertible_to<std::invoke_result_t<Read&, const Element&>, WindowScanRead<Record>>
            std::int64_t advance(std::int64_t limit, double timeBudget, Now&& now, Read&& read) {
        if (limit < 1) {
            fatalError("ChunkedWindowScan.advance: the limit must be at least 1");
        }
        if (!(timeBudget > 0)) {
            fatalError("ChunkedWindowScan.advance: the time budget must be above 0");
        }
        if (isFinished()) {
            return 0;
        }
        const double start = now();
        std::int64_t count = 0;
        do {
            apply(read(std::as_const(elements_[nextIndex_++])));
            ++count;
        } while (!isFinished() && count < limit && now() < start + timeBudget);
        return count;
    }

    const std::vector<Element>& elements() const { return elements_; }
    std::int64_t nextIndex() const { return static_cast<std::int64_t>(nextIndex_); }
    const std::vector<Record>& records() const { return records_; }
    bool hasUnavailableReads() const { return hasUnavailableReads_; }

    bool isFinished() const { return nextIndex_ == elements_.size(); }
    bool hasReadAllCandidates() const { return isFinished() && !hasUnavailableReads_; }

private:
    void apply(WindowScanRead<Record>&& result) {
        switch (result.kind()) {
        case WindowScanRead<Record>::Kind::value:
            records_.push_back(*std::move(result).record());
            break;
        case WindowScanRead<Record>::Kind::excluded:
            break;
        case WindowScanRead<Record>::Kind::unavailable:
            hasUnavailableReads_ = true;
            break;
        }
    }

    std::vector<Element> elements_;
    std::size_t nextIndex_ = 0;
    std::vector<Record> records_;
    bool hasUnavailableReads_ = false;
};

// Walks consecutive numeric ids under a count limit and a time budget, until the inspection says
// stop or the id space is used up. Unlike a scan it never fails on a bad limit or budget (it
// does nothing) and it consults the clock before every id, the first one included.
struct ProbeCursor {
    std::uint64_t next = 0; // the next id to inspect
    bool exhausted = false; // the last id has been inspected

    explicit ProbeCursor(std::uint64_t next = 0) : next(next) {}

    // `inspect` returns true to stop. Returns how many ids were inspected.
    template <typename Now, typename Inspect>
    requires std::convertible_to < std::invoke_result_t<Now&>,
    double > &&std::convertible_to<std::invoke_result_t<Inspect&, std::uint64_t>, bool> std::int64_t
             advance(std::int64_t limit, double timeBudget, Now&& now, Inspect&& inspect) {
        if (limit < 1 || !(timeBudget > 0) || exhausted) {
            return 0;
        }
        const double deadline = now() + timeBudget;
        std::int64_t count = 0;
        while (count < limit && now() < deadline) {
            const std::uint64_t id = next;
            if (id == std::numeric_limits<std::uint64_t>::max()) {
                exhausted = true; // `next` stays: there is no id after this one
            } else {
                next = id + 1;
            }
            ++count;
            if (inspect(id) || exhausted) {
                break;
            }
        }
        return count;
    }
};

// Whether the result of a pass still belongs to the application state it was started for.
struct ObservationStamp {
    std::uint64_t process = 0;  // the application's process generation
    std::uint64_t revision = 0; // the revision of its catalog state

    bool accepts(const ObservationStamp& other) const { return *this == other; }
    friend bool operator==(const ObservationStamp&, const ObservationStamp&) = default;
};

struct WindowInventory {
    // Merges a pass's observed windows into the known list without reordering it: elements whose
    // id is confirmed gone are dropped, an observed element replaces the known one with its id in
    // place, and new ones come last in observed order. The ids of `known` are unique.
    template <typename Element, typename ID, typename Hash, typename Equal, typename IdOf>
    requires std::convertible_to<std::invoke_result_t<IdOf&, const Element&>, ID>
    static std::vector<Element> reconcile(const std::vector<Element>& known,
                                          const std::vector<Element>& observed,
                                          const std::unordered_set<ID, Hash, Equal>& confirmedGone,
                                          IdOf&& id) {
        std::vector<Element> result;
        result.reserve(known.size() + observed.size());
        std::unordered_map<ID, std::size_t, Hash, Equal> index;
        index.reserve(known.size() + observed.size());
        for (const Element& element : known) {
            ID key = id(element);
            if (confirmedGone.contains(key)) {
                continue;
            }
            index.emplace(std::move(key), result.size());
            result.push_back(element);
        }
        for (const Element& element : observed) {
            ID key = id(element);
            if (confirmedGone.contains(key)) {
                continue;
            }
            if (auto found = index.find(key); found != index.end()) {
                result[found->second] = element;
            } else {
                index.emplace(std::move(key), result.size());
                result.push_back(element);
            }
        }
        return result;
    }
};

struct ApplicationEntryPolicy {
    // Whether a running application without windows gets a card of its own.
    static bool eligible(std::optional<std::string_view> bundleIdentifier, bool regular,
                         bool inventoryReady, std::int64_t windowCount);
};

// A doubling retry delay: 15, 30, 60, 120, 120, ... seconds.
struct RetryBackoff {
    static constexpr double initialDelay = 15;
    static constexpr double maximumDelay = 120;

    double deadline = 0;         // uptime from which a retry is due
    double delay = initialDelay; // the wait after the next failure

    // Evidence that the target now has a window allows an early retry.
    bool isDue(double now, bool hasWindowEvidence) const;
    void failed(double now);
    void reset();
};

// How long windows have been reported invalid; a window still invalid after 0.25 seconds is
// released to the caller.
template <typename ID, typename Hash = std::hash<ID>, typename Equal = std::equal_to<ID>>
class InvalidWindowRecovery {
public:
    using Set = std::unordered_set<ID, Hash, Equal>;
    static constexpr double releaseAfter = 0.25;

    // The ids of `invalid` that did not recover and have been watched for 0.25 seconds or more.
    // A released id that is still invalid at the next call starts a new watch.
    Set reconcile(const Set& invalid, const Set& recovered, double now) {
        std::erase_if(firstSeen_, [&](const auto& entry) {
            return !invalid.contains(entry.first) || recovered.contains(entry.first);
        });
        Set released;
        for (const ID& id : invalid) {
            if (recovered.contains(id)) {
                continue;
            }
            auto [entry, inserted] = firstSeen_.try_emplace(id, now);
            // Positive form: a now that is not a number releases nothing.
            if (!inserted && now - entry->second >= releaseAfter) {
                released.insert(id);
            }
        }
        for (const ID& id : released) {
            firstSeen_.erase(id);
        }
        return released;
    }

    // Some id is being watched.
    bool needsRetry() const { return !firstSeen_.empty(); }

private:
    std::unordered_map<ID, double, Hash, Equal> firstSeen_;
};

// Whether new unresolved window roots appeared since the last look.
template <typename ID, typename Hash = std::hash<ID>, typename Equal = std::equal_to<ID>>
class LostWindowRoots {
public:
    using Set = std::unordered_set<ID, Hash, Equal>;

    // True when `ids` holds an id that was not unresolved before. The stored set always becomes
    // `ids`: a root that was resolved and is lost again counts as new.
    bool observe(Set ids) {
        bool grew = false;
        for (const ID& id : ids) {
            if (!unresolved_.contains(id)) {
                grew = true;
                break;
            }
        }
        unresolved_ = std::move(ids);
        return grew;
    }

    const Set& unresolved() const { return unresolved_; }

private:
    Set unresolved_;
};

} // namespace SwitcherCore
