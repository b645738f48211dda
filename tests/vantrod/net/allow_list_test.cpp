// The allowed networks.

#include "net/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantrod;
namespace ip = boost::asio::ip;

namespace {

TEST(AllowList, Networks)
{
    AllowList list;
    std::string bad;
    ASSERT_TRUE(list.parse("192.168.1.0/24,10.0.0.7,fd00::/8", &bad));
    struct Row {
        const char *address;
        bool allowed;
    } rows[] = {
        {"192.168.1.200", true}, {"192.168.2.1", false}, {"10.0.0.7", true}, {"10.0.0.8", false},
        {"127.0.0.1", true},     {"::1", true},          {"fd12::1", true},  {"fe80::1", false},
        {"::ffff:192.168.1.9", true}, {"::ffff:192.168.3.9", false}, {"::ffff:127.0.0.1", true},
    };
    for (const Row &r : rows)
        EXPECT_EQ(list.allows(ip::make_address(r.address)), r.allowed) << r.address;
    AllowList odd;
    ASSERT_TRUE(odd.parse("172.16.0.0/12,0.0.0.0/0", &bad));
    EXPECT_TRUE(odd.allows(ip::make_address("8.8.8.8")));
    for (const char *text : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "host.example", "10.0.0.0/8,",
                             "::/129", "10.0.0.0/-1"}) {
        AllowList l;
        EXPECT_FALSE(l.parse(text, &bad)) << text;
    }
    AllowList l;
    // One bad entry fails the whole text, even after a good one, and is handed back with its
    // prefix.
    EXPECT_FALSE(l.parse("10.0.0.0/8,nonsense/3", &bad));
    EXPECT_EQ(bad, "nonsense/3");
}

} // namespace
