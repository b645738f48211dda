/*
 * Loads the broker login from a small text file: it opens and checks the file, reads it whole into
 * memory, then parses it line by line into a local Credentials. The caller's out is assigned only
 * after the checks have passed, so a failure leaves it as it was.
 */
#include "mqtt/credentials.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrod::mqtt {

namespace {

const size_t kMaxSize = 4096;

} // namespace

bool readCredentials(const std::string &path, Credentials &out, std::string *error, std::string *warning)
{
    warning->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat on the same
    // descriptor then turns such a file away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSize)) {
        *error = path + ": not a regular file of at most 4096 bytes";
        close(fd);
        return false;
    }
    if (st.st_mode & (S_IROTH | S_IWOTH))
        *warning = "the credentials file " + path + " can be read or changed by every user: chmod o-rwx " + path;
    std::string text(kMaxSize + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    Credentials c;
    bool user = false, password = false;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A file with CRLF line ends would otherwise leave a carriage return at the end of the
        // password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first =, so "password=a=b" gives the value "a=b".
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // The error names only the place, since the line may hold the password. A bare "user"
        // without = also gives the key "user", so eq needs its own test.
        if (eq == std::string::npos || (key != "user" && key != "password")) {
            *error = where + "not user=NAME or password=SECRET";
            return false;
        }
        bool &seen = key == "user" ? user : password;
        if (seen) {
            *error = where + key + " given twice";
            return false;
        }
        seen = true;
        (key == "user" ? c.user : c.password) = line.substr(eq + 1);
    }
    // The password may be missing or empty; the user may not.
    if (!user || c.user.empty()) {
        *error = path + ": no user=NAME";
        return false;
    }
    out = std::move(c);
    return true;
}

} // namespace vantrod::mqtt
