/*
 * Runs a private mosquitto for a test and counts it as up only when /proc shows that very process
 * listening. The constructor chooses a port, writes the configuration and launches, trying up to
 * five ports, while start() keeps the port already chosen and throws on failure. pid_ is the state
 * the methods share: it is -1 whenever no process is held, which lets the destructor call kill()
 * again after a test did. The process must end before its folder is removed.
 */
#include "broker.h"

#include "child_process.h"
#include "hang_guard.h"
#include "sim_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantro::test {

namespace {

// The kernel picks the port, as sin_port stays 0 in bind, and getsockname reads it back. The
// socket is closed before the broker starts, so the number is a candidate that launch() still has
// to confirm.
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

// Whether process pid holds the listening socket on 127.0.0.1:port (another program may have
// taken the port between its choice and the broker's start).
bool listensOn(pid_t pid, int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string inode;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        // 0A is the listening state; accepted connections share the local address and port but
        // carry another state.
        if (local == wanted && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    const std::string target = "socket:[" + inode + "]";
    for (int fd = 0; fd < 64; ++fd) {
        char link[128];
        const ssize_t n = readlink((fdDir + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == target)
            return true;
    }
    return false;
}

// WNOHANG makes waitpid return 0 while the process runs. A true result has reaped it, so the pid
// must not be waited for or signalled afterwards.
bool ended(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

Broker::Broker(std::vector<std::string> extra, bool startNow) : dir_(makeTempFolder("vantro-broker")), extra_(std::move(extra))
{
    if (!startNow) {
        port_ = freePort();
        writeConfig();
        return;
    }
    // A port another program takes before the broker binds it: another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        writeConfig();
        if (launch())
            return;
    }
    throw std::runtime_error("mosquitto did not listen on a free port");
}

void Broker::writeConfig()
{
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\nuser root\n";
    bool anonymous = false;
    for (std::string line : extra_) {
        for (size_t at; (at = line.find("$DIR")) != std::string::npos;)
            line.replace(at, 4, dir_);
        anonymous = anonymous || line.rfind("allow_anonymous", 0) == 0;
        conf << line << "\n";
    }
    if (!anonymous)
        conf << "allow_anonymous true\n";
}

Broker::~Broker()
{
    kill();
    if (!run("/usr/bin/rm", {"-rf", dir_}, "/"))
        std::fprintf(stderr, "broker folder %s left\n", dir_.c_str());
}

std::string Broker::log() const
{
    std::ifstream in(dir_ + "/broker.err");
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
    if (!launch())
        throw std::runtime_error("mosquitto did not listen on " + std::to_string(port_) + ": " + log());
}

bool Broker::launch()
{
    Spawn how;
    how.args = {"-c", dir_ + "/mosquitto.conf"};
    how.outFile = dir_ + "/broker.log";
    how.errFile = dir_ + "/broker.err";
    how.buildMachine = true;
    pid_ = spawnProgram("/usr/sbin/mosquitto", how);
    bool gone = false;
    // The wait also ends when the process does, and gone tells that from success. An ended process
    // was already reaped by ended(), so only one that outlasted the guard goes through kill().
    if (waitUntil([&] { return listensOn(pid_, port_) || (gone = ended(pid_)); }, kHangGuard) && !gone)
        return true;
    if (!gone)
        kill();
    pid_ = -1;
    return false;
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
