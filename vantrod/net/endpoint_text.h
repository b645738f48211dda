// An address and port as the log and the listening lines show them.
#ifndef VANTROD_NET_ENDPOINT_TEXT_H
#define VANTROD_NET_ENDPOINT_TEXT_H

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace vantrod::net {

// "127.0.0.1:4303"; an IPv6 address in brackets: "[::1]:4303".
std::string endpointText(const boost::asio::ip::tcp::endpoint &endpoint);

} // namespace vantrod::net

#endif
