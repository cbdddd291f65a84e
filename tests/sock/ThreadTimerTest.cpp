/*
 * Tests TThreadTimer: its defaults, that a handler set late still starts getting ticks, that
 * interval 0 or disabling stops them, which setters restart the countdown, and that a throwing
 * handler is reported while the timer keeps running. Each test waits by driving the Qt event loop
 * with PumpUntil, so ticks can arrive between checks.
 */
#include "SockTesting.h"

#include <algorithm>
#include <array>
#include <iterator>

TEST(ThreadTimerTest, DefaultsAndNoTickBeforeOnTimer)
{
    TThreadTimer timer;
    EXPECT_TRUE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_FALSE(timer.OnTimer());
    timer.SetInterval(5);
    QElapsedTimer clock;
    clock.start();
    // Eight 5 ms intervals pass with no handler set; the handler set afterwards must still receive
    // at least two ticks, with the timer itself as Sender.
    PumpUntil([&] { return clock.elapsed() >= 40; });
    int ticks = 0;
    timer.SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, &timer);
        ++ticks;
    });
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 2; }));
}

TEST(ThreadTimerTest, IntervalZeroOrDisabledStopsTheTicks)
{
    const struct {
        const char* Name;
        std::function<void(TThreadTimer&)> Stop;
    } cases[] = {
        {"interval 0", [](TThreadTimer& T) { T.SetInterval(0); }},
        {"disabled", [](TThreadTimer& T) { T.SetEnabled(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TThreadTimer timer;
        timer.SetInterval(5);
        int ticks = 0;
        timer.SetOnTimer([&](TObject*) { ++ticks; });
        // Waiting for a first tick makes sure the stop is applied to a timer that is already
        // ticking.
        ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }));
        c.Stop(timer);
        const int seen = ticks;
        QElapsedTimer clock;
        clock.start();
        // 40 ms spans eight 5 ms intervals, plenty for extra ticks to show up if the stop were
        // ignored.
        PumpUntil([&] { return clock.elapsed() >= 40; });
        EXPECT_EQ(ticks, seen);
    }
}

TEST(ThreadTimerTest, SettersRestartTheIntervalOnlyOnChange)
{
    // Interval 500: a restart at 250 ms moves the first tick to about 750 ms. The rows run
    // side by side, each on a timer of its own.
    const struct {
        const char* Name;
        std::function<void(TThreadTimer&)> AtHalfway;
        bool Restarts;
    } cases[] = {
        {"same Enabled", [](TThreadTimer& T) { T.SetEnabled(true); }, false},
        {"same Interval", [](TThreadTimer& T) { T.SetInterval(500); }, false},
        {"new Interval", [](TThreadTimer& T) { T.SetInterval(501); }, true},
        {"OnTimer again", [](TThreadTimer& T) { T.SetOnTimer(T.OnTimer()); }, true},
    };
    constexpr size_t count = std::size(cases);
    // -1 means no tick yet; each handler stores only the time of its timer's first tick.
    std::array<int64_t, count> ticks;
    ticks.fill(-1);
    QElapsedTimer clock;
    clock.start();
    std::array<TThreadTimer, count> timers;
    for (size_t i = 0; i < count; ++i) {
        timers[i].SetInterval(500);
        timers[i].SetOnTimer([&, i](TObject*) {
            if (ticks[i] < 0)
                ticks[i] = clock.elapsed();
        });
    }
    // The setters are applied at 250 ms, halfway through the 500 ms interval.
    PumpUntil([&] { return clock.elapsed() >= 250; }, 3000);
    for (size_t i = 0; i < count; ++i)
        cases[i].AtHalfway(timers[i]);
    PumpUntil([&] { return std::all_of(ticks.begin(), ticks.end(), [](int64_t Tick) { return Tick >= 0; }); }, 3000);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].Name);
        ASSERT_GE(ticks[i], 0);
        // 700 ms separates an unrestarted first tick near 500 ms from a restarted one near 750 ms
        // (250 + 500, or 250 + 501 for the new interval).
        if (cases[i].Restarts)
            EXPECT_GE(ticks[i], 700);
        else
            EXPECT_LT(ticks[i], 700);
    }
}

TEST(ThreadTimerTest, RaisingHandlerIsReportedAndTheTimerGoesOn)
{
    std::vector<std::string> reported;
    // The handler captures the local vector, so it is cleared before the test ends; the ASSERT
    // comes after that reset so a failure cannot skip it.
    SetApplicationExceptionHandler([&](const std::string& Message) { reported.push_back(Message); });
    TThreadTimer timer;
    timer.SetInterval(5);
    int ticks = 0;
    timer.SetOnTimer([&](TObject*) {
        ++ticks;
        throw Exception("tick failed");
    });
    // Three ticks prove the timer went on firing after the first throw.
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
    SetApplicationExceptionHandler({});
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported[0], "tick failed");
    EXPECT_TRUE(timer.Enabled());
}
