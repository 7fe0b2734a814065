#pragma once

#include <QFuture>

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <memory>

namespace lumaris::app {

// At most one native poll (a statistics request to the WebRTC engine) per lifecycle generation:
// a request that outlives the tick that made it keeps the next ticks of its generation from
// piling more requests on the engine. Lives on the UI loop; may be destroyed while polls run.
class GenerationNativePollRegistry {
public:
    // False when a poll of `generation` is still registered; otherwise registers `poll` until it
    // finishes.
    bool start(std::int64_t generation, QFuture<void> poll);
    bool isRegistered(std::int64_t generation) const { return entries_->contains(generation); }

private:
    // Poll serial numbers by generation.
    using Entries = std::map<std::int64_t, std::uint64_t>;

    static QCoro::Task<> forgetWhenFinished(std::weak_ptr<Entries> entries, std::int64_t generation,
                                            std::uint64_t serial, QFuture<void> poll);

    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
    std::uint64_t nextSerial_ = 0;
};

}  // namespace lumaris::app
