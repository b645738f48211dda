/*
 * Words the exception for a front end that cannot bind: its name, its endpoint and the system's
 * own message.
 */
#include "front_end.h"

#include "net/endpoint_text.h"

namespace vantrod {

CannotListen::CannotListen(const std::string &name, const boost::asio::ip::tcp::endpoint &endpoint,
                           const boost::system::system_error &error)
    : std::runtime_error("cannot listen for " + name + " on " + net::endpointText(endpoint) + ": " +
                         error.code().message())
{
}

} // namespace vantrod
