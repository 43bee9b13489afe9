#pragma once

#include <gtest/gtest.h>

#include "net/event_loop.h"

// A test with an event loop that gives up after a generous time, so a broken
// test fails instead of hanging.
class GuardedLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        guard_ = loop.newTimer(
            [](EventLoop* l, LoopTimer*, void* fired) {
                *static_cast<bool*>(fired) = true;
                l->stop();
            },
            &guardFired, false);
        loop.startTimer(guard_, 10000);
    }
    void TearDown() override {
        loop.deleteTimer(guard_);
        EXPECT_FALSE(guardFired) << "the loop had to be stopped by the guard timer";
    }

    EventLoop loop;
    bool guardFired = false;

private:
    LoopTimer* guard_ = nullptr;
};
