#include "analysis/analysis_cache.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "analysis/fingerprint.h"

namespace quorvelle::analysis {
namespace {

// Admits one holder at a time, strictly in the order the tickets were taken (a plain
// mutex makes no promise of order, and a queue of analyses must not starve an early
// request). A ticket is taken when a run is asked for, not when its thread gets going.
class TicketLock {
public:
    std::uint64_t take() {
        std::lock_guard guard(mutex_);
        return next_++;
    }
    void wait(std::uint64_t ticket) {
        std::unique_lock guard(mutex_);
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            advance();
        }
        turn_.notify_all();
    }
    // Gives up a ticket whose holder will never run.
    void abandon(std::uint64_t ticket) {
        {
            std::lock_guard guard(mutex_);
            if (serving_ == ticket) advance();
            else abandoned_.insert(ticket);
        }
        turn_.notify_all();
    }

private:
    void advance() {
        ++serving_;
        while (abandoned_.erase(serving_) != 0) ++serving_;
    }

    std::mutex mutex_;
    std::condition_variable turn_;
    std::set<std::uint64_t> abandoned_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// One analysis at a time in the whole process, whichever cache asked for it.
TicketLock& run_lock() {
    static TicketLock lock;
    return lock;
}

struct Slot {
    std::mutex mutex;
    std::optional<Result<nlohmann::json>> result;
};

// The speech model's part of the key: "missing" when its metadata cannot be read, else
// its size and modification time.
std::string model_state(const std::filesystem::path& model) {
    struct stat info {};
    if (model.empty() || ::stat(model.c_str(), &info) != 0) return "model:missing";
    return "model:" + std::to_string(static_cast<long long>(info.st_size)) + ":" + modification_time_text(info.st_mtim);
}

}  // namespace

struct AnalysisCache::Shared {
    struct Entry {
        std::shared_ptr<Slot> slot;
        std::uint64_t made = 0;  // the order of making: the smallest was made longest ago
    };
    AnalyzeLimits limits;
    std::mutex entries_mutex;
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t made = 0;

    // Makes room for one more slot: past the bound, the finished slot made longest ago
    // goes (its record stays on disk, so asking again reads it back). A slot still running
    // stays, so a key never has two runs. Called with entries_mutex held.
    void make_room() {
        if (entries.size() < analysis_kept) return;
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            {
                std::lock_guard guard(it->second.slot->mutex);
                if (!it->second.slot->result) continue;
            }
            if (oldest == entries.end() || it->second.made < oldest->second.made) oldest = it;
        }
        if (oldest != entries.end()) entries.erase(oldest);
    }
};

AnalysisCache::AnalysisCache() : AnalysisCache(AnalyzeLimits{}) {}

AnalysisCache::AnalysisCache(AnalyzeLimits limits) : shared_(std::make_shared<Shared>()) { shared_->limits = limits; }

Result<nlohmann::json> AnalysisCache::get(const std::filesystem::path& data_dir, const model::Source& source,
                                           bool wait) {
    const std::string source_identity = TRY(identity(source));
    const std::string key = source_identity + ":" + model_state(model_path(data_dir));

    std::shared_ptr<Slot> slot;
    {
        std::lock_guard guard(shared_->entries_mutex);
        if (auto found = shared_->entries.find(key); found != shared_->entries.end()) {
            slot = found->second.slot;
        } else {
            shared_->make_room();
            slot = std::make_shared<Slot>();
            shared_->entries.emplace(key, Shared::Entry{slot, ++shared_->made});
            const AnalyzeLimits limits = shared_->limits;
            const std::uint64_t ticket = run_lock().take();
            try {
                std::thread([slot, data_dir, source, source_identity, limits, ticket] {
                    run_lock().wait(ticket);
                    Result<nlohmann::json> result = fail("Source analysis failed");
                    try {
                        result = analyze(data_dir, source, source_identity, limits);
                    } catch (const std::exception& e) {
                        result = fail(std::string("Source analysis failed: ") + e.what());
                    }
                    {
                        std::lock_guard guard(slot->mutex);
                        slot->result = std::move(result);
                    }
                    run_lock().release();
                }).detach();
            } catch (const std::system_error& e) {
                // The ticket must still be passed on, or every later run would wait forever.
                run_lock().abandon(ticket);
                std::lock_guard guard(slot->mutex);
                slot->result = fail(std::string("Source analysis could not start: ") + e.what());
            }
        }
    }

    bool early = false;
    {
        std::lock_guard guard(slot->mutex);
        early = slot->result.has_value();
    }
    for (;;) {
        {
            std::lock_guard guard(slot->mutex);
            if (slot->result) {
                const auto& result = *slot->result;
                if (!result) return fail(result.error());
                nlohmann::json copy = *result;
                if (early && copy.is_object()) copy["cacheHit"] = true;
                return copy;
            }
        }
        if (!wait) return nlohmann::json{{"status", "analyzing"}};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvelle::analysis
