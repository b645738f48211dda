/*
 * Turns the list text into networks held as raw bytes and compares a peer's leading bits with
 * each. Both parse and allows reduce IPv4-mapped IPv6 addresses to IPv4, so a peer accepted on an
 * IPv6 socket still matches an IPv4 entry. A failed parse leaves the earlier list in place.
 */
#include "net/allow_list.h"

#include <cstring>

namespace vantrod {

namespace ip = boost::asio::ip;

namespace {

bool matches(const unsigned char *a, const unsigned char *net, int prefix)
{
    // Whole bytes first, then the bits left over: /20 compares 2 bytes, then the third under the
    // mask 0xF0.
    int full = prefix / 8;
    if (std::memcmp(a, net, static_cast<size_t>(full)) != 0)
        return false;
    int rest = prefix % 8;
    // Returning here also keeps /32 and /128 from reading a byte past the end of the address.
    if (rest == 0)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[full] & mask) == (net[full] & mask);
}

} // namespace

bool AllowList::parse(const std::string &text, std::string *bad)
{
    std::vector<Net> nets;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string host = item;
        int prefix = -1;
        size_t slash = item.find('/');
        boost::system::error_code ec;
        bool ok = !item.empty();
        if (ok && slash != std::string::npos) {
            host = item.substr(0, slash);
            std::string digits = item.substr(slash + 1);
            // At most three digits, so that stoi cannot overflow; the range is checked once the
            // family is known.
            ok = !digits.empty() && digits.size() <= 3 &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
            if (ok)
                prefix = std::stoi(digits);
        }
        ip::address address;
        if (ok) {
            address = ip::make_address(host, ec);
            ok = !ec;
        }
        Net net{};
        if (ok) {
            if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
                ip::address_v4 v4 = address.is_v4() ? address.to_v4()
                                                    : ip::make_address_v4(ip::v4_mapped, address.to_v6());
                net.v6 = false;
                auto b = v4.to_bytes();
                std::memcpy(net.bytes, b.data(), b.size());
                if (prefix < 0)
                    prefix = 32;
                // A mapped address takes an IPv4 prefix length too, so more than 32 is an error
                // there.
                ok = prefix <= 32;
            } else {
                net.v6 = true;
                auto b = address.to_v6().to_bytes();
                std::memcpy(net.bytes, b.data(), b.size());
                if (prefix < 0)
                    prefix = 128;
                ok = prefix <= 128;
            }
            net.prefix = prefix;
        }
        // An empty item, from an empty text, a doubled comma or one at the end, fails as well and
        // leaves *bad empty.
        if (!ok) {
            if (bad != nullptr)
                *bad = item;
            return false;
        }
        nets.push_back(net);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    nets_ = std::move(nets);
    return true;
}

bool AllowList::allows(const ip::address &peer) const
{
    ip::address a = peer;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_loopback())
        return true;
    for (const Net &net : nets_) {
        if (net.v6 != a.is_v6())
            continue;
        if (net.v6) {
            auto b = a.to_v6().to_bytes();
            if (matches(b.data(), net.bytes, net.prefix))
                return true;
        } else {
            auto b = a.to_v4().to_bytes();
            if (matches(b.data(), net.bytes, net.prefix))
                return true;
        }
    }
    return false;
}

} // namespace vantrod
