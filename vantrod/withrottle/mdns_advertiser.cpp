/*
 * Publishes one DNS-SD service through Avahi's client library, driven by Avahi's callbacks.
 * start() makes the threaded poll and the client, then runs the thread; the client callback
 * publishes once the daemon is running, and the group callback logs the outcome or picks another
 * name. The callbacks change the members without taking a lock: they run inside start() before the
 * thread exists and on that thread afterwards. Avahi's failures are logged and not reported to the
 * caller.
 */
#include "mdns_advertiser.h"

#include "log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <climits>

#include <unistd.h>

namespace vantrod::withrottle {

namespace {

std::string hostName()
{
    // The zeroed buffer and a length one short keep the name terminated even if gethostname cuts
    // it off without a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "vantrod";
    return name;
}

} // namespace

MdnsAdvertiser::MdnsAdvertiser(std::string name, uint16_t port, std::string type)
    : name_(name.empty() ? hostName() : std::move(name)), type_(std::move(type)), port_(port)
{
}

MdnsAdvertiser::~MdnsAdvertiser()
{
    // The thread stops first so that no callback runs while the client is being freed. The poll
    // goes last because the client's watches and timers belong to it. The null checks cover an
    // object that was never started or whose start failed part way.
    if (poll_ != nullptr)
        avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr)
        avahi_client_free(client_);  // with its group
    if (poll_ != nullptr)
        avahi_threaded_poll_free(poll_);
}

void MdnsAdvertiser::start()
{
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        logLine("withrottle: not advertised on the network: cannot start Avahi's thread");
        return;
    }
    // Made before the thread runs, so no avahi_threaded_poll_lock is needed around it.
    connect();
    if (avahi_threaded_poll_start(poll_) < 0)
        logLine("withrottle: not advertised on the network: cannot start Avahi's thread");
}

// A client that waits for avahi-daemon when it is not there (and again after it restarts).
void MdnsAdvertiser::connect()
{
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL a missing avahi-daemon yields a client in the CONNECTING state
    // instead of an error.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               [](AvahiClient *c, AvahiClientState s, void *self) { clientChanged(c, s, self); },
                               this, &error);
    if (client_ == nullptr && error == AVAHI_ERR_NO_DAEMON)
        logLine("withrottle: avahi-daemon is not running (no D-Bus): not advertised on the network (phones "
                "can be given the address)");
    else if (client_ == nullptr)
        logLine(std::string("withrottle: not advertised on the network: ") + avahi_strerror(error));
}

void MdnsAdvertiser::clientChanged(AvahiClient *client, int state, void *self)
{
    auto *a = static_cast<MdnsAdvertiser *>(self);
    a->client_ = client;  // also while avahi_client_new has not returned yet
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // Cleared so that the next absence is logged again, once.
        a->toldAbsent_ = false;
        a->publish(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is in conflict or being registered, so the service is withdrawn. The
        // reset leaves the group empty, which lets publish() fill it again at the next RUNNING.
        if (a->group_ != nullptr)
            avahi_entry_group_reset(a->group_);
        break;
    case AVAHI_CLIENT_CONNECTING:
        if (!a->toldAbsent_) {
            a->toldAbsent_ = true;
            logLine("withrottle: avahi-daemon is not running: not advertised on the network (phones can "
                    "be given the address); advertised once it runs");
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for the next one.
            a->group_ = nullptr;
            avahi_client_free(client);
            a->client_ = nullptr;
            a->connect();
        } else {
            logLine(std::string("withrottle: not advertised on the network: ") +
                    avahi_strerror(avahi_client_errno(client)));
        }
        break;
    default:
        break;
    }
}

void MdnsAdvertiser::publish(AvahiClient *client)
{
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(
            client, [](AvahiEntryGroup *g, AvahiEntryGroupState s, void *self) { groupChanged(g, s, self); }, this);
        if (group_ == nullptr) {
            logLine(std::string("withrottle: not advertised on the network: ") +
                    avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    // A group that still holds its entry is left as it is; only a new or reset one is filled and
    // committed.
    if (!avahi_entry_group_is_empty(group_))
        return;
    int r = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
    // A collision at this point is with a service registered on this same machine; one elsewhere
    // on the network arrives through groupChanged. Avahi's alternative for "x" is "x #2", and
    // publish() calls itself with each new name until the add no longer collides.
    if (r == AVAHI_ERR_COLLISION) {
        char *other = avahi_alternative_service_name(name_.c_str());
        name_ = other;
        avahi_free(other);
        avahi_entry_group_reset(group_);
        publish(client);
        return;
    }
    // Nothing is announced until the commit, and success here only means it was accepted: the
    // result comes later in groupChanged.
    if (r >= 0)
        r = avahi_entry_group_commit(group_);
    if (r < 0)
        logLine(std::string("withrottle: not advertised on the network: ") + avahi_strerror(r));
}

void MdnsAdvertiser::groupChanged(AvahiEntryGroup *group, int state, void *self)
{
    auto *a = static_cast<MdnsAdvertiser *>(self);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        logLine("withrottle: advertised on the network as \"" + a->name_ + "\" (" + a->type_ + ", port " +
                std::to_string(a->port_) + ")");
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        char *other = avahi_alternative_service_name(a->name_.c_str());
        logLine("withrottle: the name \"" + a->name_ + "\" is taken on the network; trying \"" + other + "\"");
        a->name_ = other;
        avahi_free(other);
        // Without the reset, publish() would return at its check for an empty group and the new
        // name would never go out.
        avahi_entry_group_reset(group);
        a->publish(avahi_entry_group_get_client(group));
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        logLine(std::string("withrottle: not advertised on the network: ") +
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
    default:
        break;
    }
}

} // namespace vantrod::withrottle
