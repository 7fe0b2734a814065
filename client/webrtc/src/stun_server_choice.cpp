/*
 * Probes several STUN servers in parallel and picks the first that answers with a Binding success.
 * Each server gets a thread that resolves its host, sends requests and reports to a shared
 * StunRace, on which the choosing thread waits up to the policy's limit. One cancellable,
 * `ending`, then stops the lookups and waits still running, and the threads are joined before the
 * winner is read. StunServerChoice runs all this on one more thread and hands the outcome to a
 * callback.
 */
#include "stun_server_choice.hpp"

#include "stun_socket.hpp"
#include "webrtc_log.hpp"

#include <condition_variable>
#include <mutex>

namespace lumaris::webrtc {
namespace {

// Lives on the stack of `resolve`, which keeps iterating its context until `done` is set, so the
// callback never writes to a dead frame.
struct Lookup {
    GList* addresses = nullptr;
    bool done = false;
};

void onResolved(GObject* resolver, GAsyncResult* result, gpointer data) {
    auto& lookup = *static_cast<Lookup*>(data);
    // A failed or cancelled lookup gives a null list, which the caller reads as no address; `done`
    // is set either way, or its loop would not end.
    lookup.addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, nullptr);
    lookup.done = true;
}

gboolean onLookupLate(gpointer data) {
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

// The first IPv4 address of `host` (an IPv6 one when it has none), within `limit`: a lookup
// that hangs is abandoned, not waited for.
std::optional<SocketAddress> resolve(const StunServer& server, std::chrono::milliseconds limit,
                                     GCancellable* cancellable) {
    // A host that is already a numeric address needs no lookup.
    if (auto literal = SocketAddress::fromText(server.host, server.port)) return literal;
    // The asynchronous lookup reports to the context that is the thread's default when it starts,
    // so a private one is pushed first and this thread runs the callback itself.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // A cancellable of this lookup alone: cancelling the caller's one on a timeout would end the
    // other servers' probes too.
    GCancellable* late = g_cancellable_new();
    // When `cancellable` is already cancelled, the callback runs right here and the id is 0, so
    // the lookup below starts out cancelled.
    const gulong forwarded = cancellable != nullptr
                                 ? g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                                             g_cancellable_cancel(G_CANCELLABLE(data));
                                                         }),
                                                         late, nullptr)
                                 : 0;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, &onLookupLate, late, nullptr);
    g_source_attach(timer, context);

    Lookup lookup;
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, server.host.c_str(), late, &onResolved, &lookup);
    while (!lookup.done) g_main_context_iteration(context, TRUE);

    std::optional<SocketAddress> found;
    // Two passes over the list, IPv4 first: for an IPv6 address followed by an IPv4 one, the IPv4
    // one is chosen.
    for (int family : {AF_INET, AF_INET6}) {
        for (GList* item = lookup.addresses; item != nullptr && !found; item = item->next) {
            auto* address = G_INET_ADDRESS(item->data);
            if (g_inet_address_get_family(address) != (family == AF_INET ? G_SOCKET_FAMILY_IPV4 : G_SOCKET_FAMILY_IPV6))
                continue;
            gchar* text = g_inet_address_to_string(address);
            found = SocketAddress::fromText(text, server.port);
            g_free(text);
        }
    }
    g_resolver_free_addresses(lookup.addresses);
    g_object_unref(resolver);
    g_source_destroy(timer);
    g_source_unref(timer);
    // Disconnecting waits for a handler that is running, so it has to come before `late` is
    // released.
    if (forwarded != 0) g_cancellable_disconnect(cancellable, forwarded);
    g_object_unref(late);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return found;
}

bool answers(const SocketAddress& server, const StunProbePolicy& policy, GCancellable* cancellable) {
    // Connected to the server, so that a refusal ends the probe early instead of using up its
    // waits.
    auto socket = StunSocket::open(server.family(), std::nullopt, server);
    if (!socket) return false;
    // One id for all transmissions: a slow answer to the first request still counts during a later
    // wait.
    const StunTransactionId id = newStunTransactionId();
    auto wait = policy.firstWait;
    // By default the waits are 150, 300 and 600 ms, so the third request leaves about 450 ms after
    // the first and the choice's limit of 500 ms cuts its wait short.
    for (int transmission = 0; transmission < policy.transmissions; ++transmission, wait *= 2) {
        if (!socket->send(server, id)) return false;
        const auto received = socket->await(server, id, wait, cancellable);
        // An error response ends the probe as a failure, without another transmission.
        if (received) return received->answer == StunAnswer::Success;
        if (socket->refused() || g_cancellable_is_cancelled(cancellable)) return false;
    }
    return false;
}

// The probes of one choice: the first answer wins, and the chooser wakes at the first answer,
// once every probe has ended, or when its wait is cancelled.
class StunRace {
public:
    // Each probe reports exactly once, with nothing when it failed, because `awaitEnd` compares
    // the count with the number of probes. Later successes leave the winner as it is.
    void finish(std::optional<StunServer> answered) {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
            if (answered && !winner_) winner_ = std::move(answered);
        }
        changed_.notify_all();
    }

    // Whether it ended before `limit`: with a winner, or with every probe done.
    bool awaitEnd(std::size_t probes, std::chrono::milliseconds limit, GCancellable* ending) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so a race that is already over returns at
        // once. Cancellation also counts as an end, and false means only that the limit passed.
        return changed_.wait_for(lock, limit, [&] {
            return winner_.has_value() || finished_ == probes || g_cancellable_is_cancelled(ending);
        });
    }

    std::optional<StunServer> winner() const {
        std::lock_guard lock(mutex_);
        return winner_;
    }

    // The cancelled state changes outside the mutex. Taking the lock once before notifying means
    // the chooser is either already waiting or has yet to test its condition, so the wake cannot
    // fall between the two.
    static void wake(GCancellable*, gpointer race) {
        auto& self = *static_cast<StunRace*>(race);
        { std::lock_guard lock(self.mutex_); }
        self.changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t finished_ = 0;
    std::optional<StunServer> winner_;
};

}  // namespace

std::optional<StunServer> firstAnsweringStunServer(const std::vector<StunServer>& servers,
                                                   const StunProbePolicy& policy, GCancellable* cancellable) {
    if (servers.empty() || g_cancellable_is_cancelled(cancellable)) return std::nullopt;
    StunRace race;
    // Ends every probe: the caller's cancellation, a winner, or the limit.
    GCancellable* ending = g_cancellable_new();
    // Connected before the caller's cancellable is forwarded, so that a cancellation arriving that
    // early also reaches the race.
    const gulong woken = g_cancellable_connect(ending, G_CALLBACK(&StunRace::wake), &race, nullptr);
    const gulong forwarded = cancellable != nullptr
                                 ? g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                                             g_cancellable_cancel(G_CANCELLABLE(data));
                                                         }),
                                                         ending, nullptr)
                                 : 0;
    {
        // The threads join at the end of this scope, while `race`, `policy` and `ending`, which
        // they use without owning, are still alive.
        std::vector<std::jthread> probes;
        probes.reserve(servers.size());
        for (const StunServer& server : servers) {
            probes.emplace_back([&race, &policy, server, ending] {
                const auto address = resolve(server, policy.resolveLimit, ending);
                const bool answered = address && answers(*address, policy, ending);
                // A probe cut short by another's win or by the limit is not logged as unanswered.
                if (!answered && !g_cancellable_is_cancelled(ending)) {
                    qCInfo(lcWebRtc) << "STUN server" << server.host.c_str() << server.port << "did not answer";
                }
                // The winner carries the numeric address that answered, so using it needs no
                // second lookup.
                race.finish(answered ? std::optional(StunServer{address->ip(), server.port}) : std::nullopt);
            });
        }
        if (!race.awaitEnd(servers.size(), policy.limit, ending)) {
            qCInfo(lcWebRtc) << "No STUN server answered within" << policy.limit.count() << "ms";
        }
        // Never while the race's lock is held: the wake takes it.
        g_cancellable_cancel(ending);
    }
    // Both handlers go before `ending` is released, since the first one cancels it and the second
    // belongs to it.
    if (forwarded != 0) g_cancellable_disconnect(cancellable, forwarded);
    g_cancellable_disconnect(ending, woken);
    g_object_unref(ending);
    return race.winner();
}

StunServerChoice::StunServerChoice(std::vector<StunServer> servers, StunProbePolicy policy, Ended ended)
    : cancellable_(g_cancellable_new(), &g_object_unref) {
    // The thread borrows the raw cancellable, which the member keeps alive until the destructor
    // has joined.
    thread_ = std::thread([servers = std::move(servers), policy, ended = std::move(ended),
                           cancellable = cancellable_.get()] {
        ended(firstAnsweringStunServer(servers, policy, cancellable));
    });
}

// Cancelling first keeps the join from waiting out the probe. `ended` may still run during the
// join, so whatever it uses must outlive this object, and it must not destroy this object itself,
// as the thread would then join itself.
StunServerChoice::~StunServerChoice() {
    g_cancellable_cancel(cancellable_.get());
    thread_.join();
}

}  // namespace lumaris::webrtc
