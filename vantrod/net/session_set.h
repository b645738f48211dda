// The open sessions of one front end.
#ifndef VANTROD_NET_SESSION_SET_H
#define VANTROD_NET_SESSION_SET_H

#include <algorithm>
#include <memory>
#include <vector>

namespace vantrod::net {

// A session joins when it starts and leaves when it closes; the set holds it in
// between, so a session with nothing in flight stays open. Whoever calls into a
// session holds it as well (each of its handlers holds it, each caller steps
// through members()), so a session that leaves while it runs lives on until that
// caller is done.
template <class Session>
class SessionSet {
public:
    void join(std::shared_ptr<Session> session) { sessions_.push_back(std::move(session)); }
    void leave(const Session *session)
    {
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [session](const auto &s) { return s.get() == session; }),
                        sessions_.end());
    }
    // The members as they are now: they may leave while the caller steps through them.
    std::vector<std::shared_ptr<Session>> members() const { return sessions_; }
    // Calls f on each member, holding it meanwhile; f may close the member it is
    // given (a broadcast drops a page that does not read), not another one.
    template <class F>
    void forEach(F f)
    {
        for (size_t i = 0; i < sessions_.size();) {
            const std::shared_ptr<Session> s = sessions_[i];
            f(s);
            if (i < sessions_.size() && sessions_[i] == s)
                ++i;
        }
    }
    // Closes each; each leaves as it closes.
    void closeAll()
    {
        for (const auto &s : members())
            s->close();
    }
    size_t size() const { return sessions_.size(); }
    bool empty() const { return sessions_.empty(); }

private:
    std::vector<std::shared_ptr<Session>> sessions_;
};

} // namespace vantrod::net

#endif
