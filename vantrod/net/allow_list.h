// The networks a listener accepts connections from (--allow).
#ifndef VANTROD_ALLOW_LIST_H
#define VANTROD_ALLOW_LIST_H

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace vantrod {

class AllowList {
public:
    // "CIDR[,CIDR...]", each an IPv4 or IPv6 address with an optional /prefix
    // (a bare address is one host). false, with the faulty item in *bad, on error.
    bool parse(const std::string &text, std::string *bad);
    // Loopback is always allowed; an IPv4-mapped IPv6 address counts as IPv4.
    bool allows(const boost::asio::ip::address &peer) const;
    bool empty() const { return nets_.empty(); }
    // Whether a network names every address of its family (0.0.0.0/0, ::/0).
    bool hasEveryAddress() const
    {
        for (const Net &net : nets_)
            if (net.prefix == 0)
                return true;
        return false;
    }

private:
    struct Net {
        bool v6;
        unsigned char bytes[16];
        int prefix;
    };
    std::vector<Net> nets_;
};

} // namespace vantrod

#endif
