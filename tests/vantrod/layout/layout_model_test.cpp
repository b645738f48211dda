// The layout model over a fake line: speed steps, direction changes, listeners,
// refused commands.

#include "layout/layout_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantrod;

namespace {

// The step is v * 14 / vMax, rounded to nearest with halves going up: 54 of 100 is 7.56 and gives
// 8, 27 of 28 is 13.5 and gives 14. Anything moving gets at least 1, so 3 of 100, which is 0.42,
// does not become a stop. A vMax of 0 must give 0 without a division, and the rows with 2147483647
// would overflow if the product were taken in 32 bits.
TEST(LayoutModel, SpeedStepIsRoundedAndNeverZeroWhileMoving)
{
    struct Row {
        int v, vMax, step;
    } rows[] = {
        {0, 100, 0}, {1, 100, 1}, {3, 100, 1}, {4, 100, 1}, {50, 100, 7}, {54, 100, 8},
        {100, 100, 14}, {1, 14, 1}, {13, 14, 13}, {14, 14, 14}, {1, 126, 1}, {63, 126, 7},
        {125, 126, 14}, {27, 28, 14}, {0, 0, 0}, {2147483647, 2147483647, 14}, {1, 2147483647, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(LayoutModel::speedStep(r.v, r.vMax), r.step) << r.v << "/" << r.vMax;
}

// Records the commands as strings.
class FakeLine : public LayoutLine {
public:
    std::vector<std::string> sent;
    // Set to false, the line refuses each command and records none of them.
    bool accept = true;
    bool go() override { return log("go"); }
    bool stop() override { return log("stop!"); }
    bool setTrain(int id, int step, bool f, bool priority) override
    {
        return log("train " + std::to_string(id) + " " + std::to_string(step) + (f ? " f" : "") + (priority ? " !" : ""));
    }
    bool reverseTrain(int id, bool f) override { return log("reverse " + std::to_string(id) + (f ? " f" : "")); }
    bool setElement(int id, bool straight) override
    {
        return log("element " + std::to_string(id) + (straight ? " straight" : " round"));
    }

private:
    // All commands pass through here, so sent holds the accepted ones in the order the model gave
    // them.
    bool log(const std::string &s)
    {
        if (accept)
            sent.push_back(s);
        return accept;
    }
};

class Recorder : public LayoutModel::Listener {
public:
    std::vector<LayoutModel::Change> changes;
    void layoutChanged(const LayoutModel::Change &c) override { changes.push_back(c); }
};

// Follows one train through its changes and compares the whole list of commands, so an extra or
// missing reversal shows up.
TEST(LayoutModel, DirectionChangeGoesOutOnlyWhenItDiffers)
{
    FakeLine line;
    LayoutModel model(line, 4);
    model.initTrain(3, "N", {});
    model.driveTrain(3, 1, 50, 100, {true});   // forward at start: no reversal
    model.driveTrain(3, 0, 50, 100, {true});   // backwards: reverse, then the speed
    model.driveTrain(3, 0, 14, 14, {false});
    // Drive mode 2 overrides the speed passed with it: 14 of 14 goes out as step 0 with priority.
    model.driveTrain(3, 2, 14, 14, {false});   // emergency halt keeps the direction
    EXPECT_EQ(model.train(3).v, 0);
    model.driveTrain(3, 0, 1, 14, {});         // still backwards; functions kept
    EXPECT_EQ(line.sent, (std::vector<std::string>{"train 3 7 f", "reverse 3 f", "train 3 7 f", "train 3 14",
                                                   "train 3 0 !", "train 3 1"}));
    EXPECT_FALSE(model.train(3).forward);
    EXPECT_EQ(model.train(3).step, 1);
    EXPECT_EQ(model.train(3).driveMode, 0);
}

// One listener removes itself and another while a change is being delivered, which must not upset
// the delivery or the listeners that stay.
TEST(LayoutModel, ListenersGetChangesInOrderAndMayLeaveDuringOne)
{
    FakeLine line;
    LayoutModel model(line, 1);
    Recorder a, b;
    struct Leaver : LayoutModel::Listener {
        LayoutModel *model;
        Recorder *other;
        int calls = 0;
        void layoutChanged(const LayoutModel::Change &) override
        {
            ++calls;
            model->unsubscribe(this);
            model->unsubscribe(other);
        }
    } leaver;
    leaver.model = &model;
    leaver.other = &b;
    // The order matters: a comes before the leaver and gets everything, while b comes after it and
    // is gone before its turn, even for the first change.
    model.subscribe(&a);
    model.subscribe(&leaver);
    model.subscribe(&b);
    model.setPower(false);
    model.driveTrain(5, 1, 3, 14, {false});  // an unknown train: INIT first, then the state
    model.contactChanged(0, 16, true);
    model.contactChanged(0, 16, true);       // no change, no report
    model.contactChanged(1, 1, true);        // beyond one module: kept, not reported
    EXPECT_EQ(leaver.calls, 1);
    EXPECT_TRUE(b.changes.empty());
    // Power, INIT and SET for train 5, and one contact make four.
    ASSERT_EQ(a.changes.size(), 4u);
    EXPECT_EQ(a.changes[0].group, LayoutModel::Group::Power);
    EXPECT_EQ(a.changes[1].kind, LayoutModel::Kind::Init);
    EXPECT_EQ(a.changes[2].kind, LayoutModel::Kind::Set);
    EXPECT_EQ(a.changes[2].id, 5);
    EXPECT_EQ(a.changes[3].group, LayoutModel::Group::Contact);
    EXPECT_EQ(a.changes[3].id, 16);
    EXPECT_TRUE(model.contact(16));
    EXPECT_EQ(model.train(5).protocol, LayoutModel::kDefaultProtocol);
}

// The model may take on a new state only once the line has accepted the command. Train 3 was
// unknown before, so even its INIT must not be reported or kept.
TEST(LayoutModel, RefusedCommandChangesNothing)
{
    FakeLine line;
    line.accept = false;
    LayoutModel model(line, 4);
    Recorder r;
    model.subscribe(&r);
    EXPECT_FALSE(model.setPower(false));
    EXPECT_FALSE(model.driveTrain(3, 1, 5, 14, {true}));
    EXPECT_FALSE(model.switchElement(7, 1, 0, 1));
    EXPECT_FALSE(model.power().has_value());
    EXPECT_FALSE(model.train(3).initialised);
    EXPECT_FALSE(model.element(7).initialised);
    EXPECT_TRUE(r.changes.empty());
}

} // namespace
