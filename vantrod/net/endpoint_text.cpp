/*
 * Joins host and port; the brackets keep an IPv6 address's own colons apart from the port's.
 */
#include "net/endpoint_text.h"

namespace vantrod::net {

std::string endpointText(const boost::asio::ip::tcp::endpoint &endpoint)
{
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

} // namespace vantrod::net
