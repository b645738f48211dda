// The front ends' session sets.

#include "net/session_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace vantrod;

namespace {

// A session that leaves its set when it closes, as the front ends' sessions do.
struct FakeSession {
    net::SessionSet<FakeSession> *set = nullptr;
    int id = 0;
    void close() { set->leave(this); }
};

TEST(SessionSet, StepsThroughMembersThatCloseAsTheyAreVisited)
{
    // A broadcast drops the pages that do not read as it goes: none of the others is
    // skipped or visited twice, and every one visited is alive while it is.
    net::SessionSet<FakeSession> set;
    std::vector<std::weak_ptr<FakeSession>> made;
    for (int id = 1; id <= 6; ++id) {
        auto s = std::make_shared<FakeSession>(FakeSession{&set, id});
        set.join(s);
        made.push_back(s);
    }
    std::vector<int> visited;
    set.forEach([&](const std::shared_ptr<FakeSession> &s) {
        visited.push_back(s->id);
        if (s->id % 2 == 1)
            s->close();  // the set held its last reference: forEach holds it on
        EXPECT_EQ(s->id, visited.back());
    });
    EXPECT_EQ(visited, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    std::vector<int> left;
    for (const auto &s : set.members())
        left.push_back(s->id);
    EXPECT_EQ(left, (std::vector<int>{2, 4, 6}));
    EXPECT_TRUE(made[0].expired());  // gone once no one holds it

    set.closeAll();
    EXPECT_TRUE(set.empty());
    for (const auto &w : made)
        EXPECT_TRUE(w.expired());
}

} // namespace
