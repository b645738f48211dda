#include "broker.h"

#include "child_process.h"
#include "hang_guard.h"
#include "sim_control.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantro::test {

namespace {

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

Broker::Broker(std::vector<std::string> extra, bool startNow) : dir_(makeTempFolder("vantro-broker")), port_(freePort())
{
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\nuser root\nlog_dest stdout\n"
         << "log_type all\n";
    bool anonymous = false;
    for (std::string line : extra) {
        for (size_t at; (at = line.find("$DIR")) != std::string::npos;)
            line.replace(at, 4, dir_);
        anonymous = anonymous || line.rfind("allow_anonymous", 0) == 0;
        conf << line << "\n";
    }
    if (!anonymous)
        conf << "allow_anonymous true\n";
    conf.close();
    if (startNow)
        start();
}

Broker::~Broker()
{
    kill();
    if (!run("/usr/bin/rm", {"-rf", dir_}, "/"))
        std::fprintf(stderr, "broker folder %s left\n", dir_.c_str());
}

std::string Broker::log() const
{
    std::ifstream in(dir_ + "/broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Broker::kill()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    waitForEnd(pid_);
    pid_ = -1;
}

void Broker::start()
{
    Spawn how;
    how.args = {"-c", dir_ + "/mosquitto.conf"};
    how.outFile = dir_ + "/broker.log";
    how.errFile = dir_ + "/broker.err";
    how.buildMachine = true;
    pid_ = spawnProgram("/usr/sbin/mosquitto", how);
    if (!waitUntil([this] { return accepts(port_); }, kHangGuard))
        throw std::runtime_error("mosquitto did not listen on " + std::to_string(port_));
}

bool run(const std::string &program, const std::vector<std::string> &args, const std::string &dir)
{
    Spawn how;
    how.args = args;
    how.directory = dir;
    how.outFile = "/dev/null";
    how.errFile = "/dev/null";
    how.buildMachine = true;
    const Ended e = waitForEnd(spawnProgram(program, how));
    return !e.killed && WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0;
}

} // namespace vantro::test
