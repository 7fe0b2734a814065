/*
 * Keeps a set of port forwards alive on the gateway from a thread of its own and publishes the
 * endpoints they give. A launch puts any mapping into shared state, from which the thread takes it
 * over; the thread then alternates between sleeping and a renewal pass until shutdown is
 * requested. A pass reads the gateway, updates the publication, and tries to acquire a new set if
 * the old one cannot be kept. On the way out the thread releases what it holds and reports whether
 * its releases succeeded. Handover, publication, shutdown and report each have their own mutex.
 */
#include "upnp/upnp_supervisor.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <system_error>

#include "native_log.hpp"
#include "upnp/upnp_actions.hpp"
#include "upnp/upnp_address.hpp"

namespace lumaris::service::upnp {

namespace {

constexpr std::size_t kLongestDottedAddress = 15;
// Capped so that a long outage cannot overflow the counter; only reaching 2 matters.
constexpr int kMaxTransientCount = 255;

std::optional<boost::asio::ip::address_v4> dotted_address(const std::string& text) {
    if (text.size() > kLongestDottedAddress) return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(text, error);
    if (error) return std::nullopt;
    return address;
}

// Sole owner of the forwards from its start; lives on the supervisor thread.
class MappingSupervisor {
public:
    MappingSupervisor(std::shared_ptr<MappingSupervision> shared, SupervisorSetup setup, bool acquire_first)
        : shared_(std::move(shared)), setup_(std::move(setup)), acquire_first_(acquire_first) {}

    void run() {
        {
            std::lock_guard lock(shared_->handover_mutex);
            // Exchange rather than move: a moved-from optional would still count as holding a
            // mapping.
            current_ = std::exchange(shared_->handover, std::nullopt);
        }
        last_healthy_ = setup_.clock->monotonic_now();
        // A mapping handed over is first checked after 120 s; without one the first try waits for
        // the retry period, unless acquire_first_ makes it immediate.
        auto wait = current_ ? std::chrono::nanoseconds(kHealthyRecheckPeriod) : setup_.retry_period;
        if (acquire_first_) wait = acquire_first_mapping();
        while (!sleep(wait)) wait = pass();
        finish();
    }

private:
    AbandonFlag abandoned() const { return {shared_, &shared_->stopping}; }

    std::chrono::nanoseconds acquire_first_mapping() {
        auto acquired = setup_.acquire(abandoned());
        if (!acquired) {
            if (!shared_->stop_requested()) {
                log::info(kLogTarget,
                          "GameStream UPnP unavailable; supervisor will retry while STUN candidates remain active");
            }
            return setup_.retry_period;
        }
        publish_if_changed(*shared_, acquired->endpoints);
        last_healthy_ = setup_.clock->monotonic_now();
        current_ = std::move(acquired);
        log::info(kLogTarget, "GameStream UPnP forwarding ready at {}", current_->endpoints.nvhttp_text());
        return kHealthyRecheckPeriod;
    }

    // True ends the loop in run. The predicate reads a stored flag, so a request made before the
    // wait begins is not missed.
    bool sleep(std::chrono::nanoseconds period) {
        std::unique_lock lock(shared_->shutdown_mutex);
        return setup_.clock->wait_for(lock, shared_->shutdown_changed, period,
                                      [this] { return shared_->shutdown_requested; });
    }

    // Gateway exchanges are real I/O: their deadlines run on real time, not on the schedule's clock.
    static Deadline step_deadline() { return Deadline::after(system_clock(), kGatewayStepBudget); }

    bool published() const {
        std::lock_guard lock(shared_->publication_mutex);
        return shared_->publication.endpoints.has_value();
    }

    // One pass; answers how long to sleep before the next.
    std::chrono::nanoseconds pass() {
        std::optional<RenewalOutcome> outcome;
        if (current_) {
            const auto step = process_renewal_step(current_->lease, step_deadline());
            outcome = step.outcome;
            // Publishing comes before the decision below: a lost set is withdrawn before a new
            // acquisition starts, and published() sees the result of this pass.
            publish(step);
            transient_in_row_ =
                outcome == RenewalOutcome::Transient ? std::min(transient_in_row_ + 1, kMaxTransientCount) : 0;
        }
        // No mapping or a lost one calls for a new set at once. One transient failure is let pass
        // while endpoints are published; the second in a row, or the first with nothing published,
        // also leads to a new acquisition.
        const bool reacquire = !outcome || outcome == RenewalOutcome::Lost ||
                               (outcome == RenewalOutcome::Transient && (transient_in_row_ >= 2 || !published()));
        if (reacquire && !shared_->stop_requested()) return reacquire_mapping();
        return outcome == RenewalOutcome::Healthy ? std::chrono::nanoseconds(kHealthyRecheckPeriod)
                                                  : setup_.retry_period;
    }

    void publish(const RenewalStep& step) {
        const auto now = setup_.clock->monotonic_now();
        switch (step.outcome) {
            case RenewalOutcome::Healthy:
                publish_if_changed(*shared_, current_->endpoints.at_address(step.external_ip));
                last_healthy_ = now;
                break;
            case RenewalOutcome::Lost:
                publish_if_changed(*shared_, std::nullopt);
                break;
            case RenewalOutcome::Transient:
                // Checked only during a pass, not by a timer: after a healthy pass at 0 s, a
                // transient one at 420 s keeps the endpoints and one at 450 s withdraws them.
                if (now - last_healthy_ >= kPublicationGrace) publish_if_changed(*shared_, std::nullopt);
                break;
        }
    }

    std::chrono::nanoseconds reacquire_mapping() {
        auto acquired = setup_.acquire(abandoned());
        // On failure current_ stays, so the next pass tries to renew the old set and finish can
        // still release it.
        if (!acquired) return setup_.retry_period;
        // The new endpoints go out before the old forwards are released, so that the publication
        // does not keep naming removed ones.
        publish_if_changed(*shared_, acquired->endpoints);
        last_healthy_ = setup_.clock->monotonic_now();
        transient_in_row_ = 0;
        auto replaced = std::exchange(current_, std::move(acquired));
        // The release is the left operand so that it runs even after an earlier one failed; a
        // single failure keeps the flag false.
        if (replaced) replaced_released_ = replaced->lease.release_until(step_deadline()) && replaced_released_;
        log::info(kLogTarget, "UPnP: GameStream forwarding recovered at {}", current_->endpoints.nvhttp_text());
        return kHealthyRecheckPeriod;
    }

    void finish() {
        // With nothing held or replaced the report is true.
        bool complete = replaced_released_;
        if (current_) complete = current_->lease.release_until(step_deadline()) && complete;
        std::lock_guard lock(shared_->report_mutex);
        shared_->release_report = complete;
    }

    std::shared_ptr<MappingSupervision> shared_;
    SupervisorSetup setup_;
    std::optional<AcquiredMapping> current_;
    // Start of the grace period: the last healthy pass or successful acquisition, or else the
    // thread's start.
    std::chrono::steady_clock::time_point last_healthy_;
    bool acquire_first_ = false;
    int transient_in_row_ = 0;
    bool replaced_released_ = true;
};

GameStreamPortMappingLease launch_supervisor(std::optional<AcquiredMapping> mapping, SupervisorSetup setup,
                                             bool acquire_first) {
    auto shared = std::make_shared<MappingSupervision>();
    publish_if_changed(*shared, mapping ? std::optional(mapping->endpoints) : std::nullopt);
    shared->handover = std::move(mapping);
    try {
        auto supervisor = std::make_shared<MappingSupervisor>(shared, std::move(setup), acquire_first);
        auto thread = start_supervisor_thread(shared, kSupervisorThreadName, [supervisor] { supervisor->run(); });
        return GameStreamPortMappingLease(std::move(shared), std::move(thread));
    } catch (const std::system_error&) {
        bool released = true;
        // The thread never ran, so the mapping is still in the handover and is released here.
        if (shared->handover) {
            released = shared->handover->lease.release_until(Deadline::after(system_clock(), kGatewayStepBudget));
        }
        shared->release_report = released;
        return GameStreamPortMappingLease(std::move(shared), std::nullopt);
    }
}

}  // namespace

RenewalStep process_renewal_step(const PortMappingLease& lease, const Deadline& deadline) {
    const auto slot = [&](const PortForward& forward) {
        return mapping_slot_until(lease.control, lease.lan_ip, forward, lease.description, deadline);
    };
    const auto remove = [&](const PortForward& forward) {
        delete_mapping_until(lease.control, forward.external_port, forward.protocol, deadline);
    };
    const RenewalStep kLost{.outcome = RenewalOutcome::Lost};
    const RenewalStep kTransient{.outcome = RenewalOutcome::Transient};

    const auto text = request_external_ip_until(lease.control, deadline);
    const auto external = text ? dotted_address(*text) : std::nullopt;
    // An unreadable address says nothing about the forwards; one that is not public makes them
    // useless from outside, so only that counts as lost.
    if (!external) return kTransient;
    if (!is_public_ipv4(*external)) return kLost;

    bool add_failed = false;
    bool readded_vanished = false;
    for (const auto& forward : lease.forwards) {
        if (deadline.passed()) return kTransient;
        const auto state = slot(forward);
        switch (state) {
            case MappingSlot::Free:
            case MappingSlot::OursFinite: {
                // Adding an own forward again renews its lease.
                const bool added = add_mapping_result_until(lease.control, lease.lan_ip, forward, lease.description,
                                                            deadline) == AddMappingResult::Added;
                // Not final yet, as the second loop decides: a finite forward still in place ends
                // as transient, a vanished one that stays free as lost.
                add_failed = add_failed || !added;
                readded_vanished = readded_vanished || (added && state == MappingSlot::Free);
                break;
            }
            case MappingSlot::OursPermanent:
                // A permanent mapping would not expire by itself, so it is removed here; the
                // result of the delete does not change the outcome.
                remove(forward);
                return kLost;
            case MappingSlot::Foreign:
                return kLost;
            case MappingSlot::Unverifiable:
                return kTransient;
        }
    }
    // A successful add is not enough: every forward must also read back as ours with a finite
    // lease.
    for (const auto& forward : lease.forwards) {
        switch (slot(forward)) {
            case MappingSlot::OursFinite:
                continue;
            case MappingSlot::Free:
            case MappingSlot::Foreign:
                return kLost;
            case MappingSlot::OursPermanent:
                remove(forward);
                return kLost;
            case MappingSlot::Unverifiable:
                // When a vanished forward was just added again, even an unreadable slot counts as
                // lost.
                return readded_vanished ? kLost : kTransient;
        }
    }
    if (add_failed) return kTransient;
    return {.outcome = RenewalOutcome::Healthy, .external_ip = *external};
}

GameStreamPortMappingLease spawn_gamestream_mapping_supervisor(std::optional<AcquiredMapping> mapping,
                                                               SupervisorSetup setup) {
    return launch_supervisor(std::move(mapping), std::move(setup), false);
}

GameStreamPortMappingLease start_gamestream_mapping_supervisor(SupervisorSetup setup) {
    return launch_supervisor(std::nullopt, std::move(setup), true);
}

}  // namespace lumaris::service::upnp
