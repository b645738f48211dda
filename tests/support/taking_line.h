// A layout line that takes every command and sends nothing: the layout model alone.
#ifndef VANTRO_TEST_TAKING_LINE_H
#define VANTRO_TEST_TAKING_LINE_H

#include "layout/layout_model.h"

namespace vantro::test {

class TakingLine : public vantrod::LayoutLine {
public:
    bool go() override { return true; }
    bool stop() override { return true; }
    bool setTrain(int, int, bool, bool) override { return true; }
    bool reverseTrain(int, bool) override { return true; }
    bool setElement(int, bool) override { return true; }
};

} // namespace vantro::test

#endif
