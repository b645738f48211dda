// HTTP on loopback for vantrod's web panel: one request a connection, or answers read as
// they come on a connection of the test's. Every wait is bounded by the hang guard.
#ifndef VANTRO_TEST_HTTP_CLIENT_H
#define VANTRO_TEST_HTTP_CLIENT_H

#include <map>
#include <string>
#include <vector>

namespace vantro::test {

class Client;

struct Reply {
    int status = 0;  // 0: no reply
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on a connection of its own (Connection: close), built from the parts.
Reply request(int port, const std::string &method, const std::string &target,
              const std::string &body = "", const std::vector<std::string> &headers = {});
// raw sent as it is; the first answer, its body everything after its head until the close.
Reply rawRequest(int port, const std::string &raw);

// Sends bytes on c and reads n answers, each as long as its Content-Length says (fewer when
// the connection closes).
std::vector<Reply> exchange(Client &c, const std::string &bytes, size_t n);
// The same on a connection of its own.
std::vector<Reply> exchange(int port, const std::string &bytes, size_t n);

} // namespace vantro::test

#endif
