// The WiThrottle server made known on the local network (mDNS/DNS-SD) through the
// machine's avahi-daemon: found again whenever the daemon starts or restarts, one log
// line while it is not there; the server works the same either way.
#ifndef VANTROD_WITHROTTLE_MDNS_ADVERTISER_H
#define VANTROD_WITHROTTLE_MDNS_ADVERTISER_H

#include <cstdint>
#include <string>

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace vantrod::withrottle {

class MdnsAdvertiser {
public:
    // Advertises name (the host's when empty) as a service of type on port, from start().
    MdnsAdvertiser(std::string name, uint16_t port, std::string type = "_withrottle._tcp");
    ~MdnsAdvertiser();  // withdraws it
    MdnsAdvertiser(const MdnsAdvertiser &) = delete;
    MdnsAdvertiser &operator=(const MdnsAdvertiser &) = delete;

    void start();

private:
    // On Avahi's own thread (or in start, before it runs).
    static void clientChanged(AvahiClient *client, int state, void *self);
    static void groupChanged(AvahiEntryGroup *group, int state, void *self);
    void connect();
    void publish(AvahiClient *client);

    std::string name_, type_;
    uint16_t port_;
    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
    bool toldAbsent_ = false;
};

} // namespace vantrod::withrottle

#endif
