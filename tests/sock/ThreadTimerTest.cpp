#include "SockTesting.h"

#include <algorithm>
#include <array>
#include <iterator>

TEST(ThreadTimerTest, DefaultsAndNoTickBeforeOnTimer)
{
    TThreadTimer Timer;
    EXPECT_TRUE(Timer.Enabled());
    EXPECT_EQ(Timer.Interval(), 1000u);
    EXPECT_FALSE(Timer.OnTimer());
    Timer.SetInterval(5);
    QElapsedTimer Clock;
    Clock.start();
    PumpUntil([&] { return Clock.elapsed() >= 40; });
    int Ticks = 0;
    Timer.SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, &Timer);
        ++Ticks;
    });
    EXPECT_TRUE(PumpUntil([&] { return Ticks >= 2; }));
}

TEST(ThreadTimerTest, IntervalZeroOrDisabledStopsTheTicks)
{
    const struct {
        const char* Name;
        std::function<void(TThreadTimer&)> Stop;
    } Cases[] = {
        {"interval 0", [](TThreadTimer& T) { T.SetInterval(0); }},
        {"disabled", [](TThreadTimer& T) { T.SetEnabled(false); }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TThreadTimer Timer;
        Timer.SetInterval(5);
        int Ticks = 0;
        Timer.SetOnTimer([&](TObject*) { ++Ticks; });
        ASSERT_TRUE(PumpUntil([&] { return Ticks >= 1; }));
        Case.Stop(Timer);
        const int Seen = Ticks;
        QElapsedTimer Clock;
        Clock.start();
        PumpUntil([&] { return Clock.elapsed() >= 40; });
        EXPECT_EQ(Ticks, Seen);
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
    } Cases[] = {
        {"same Enabled", [](TThreadTimer& T) { T.SetEnabled(true); }, false},
        {"same Interval", [](TThreadTimer& T) { T.SetInterval(500); }, false},
        {"new Interval", [](TThreadTimer& T) { T.SetInterval(501); }, true},
        {"OnTimer again", [](TThreadTimer& T) { T.SetOnTimer(T.OnTimer()); }, true},
    };
    constexpr size_t Count = std::size(Cases);
    std::array<int64_t, Count> Ticks;
    Ticks.fill(-1);
    QElapsedTimer Clock;
    Clock.start();
    std::array<TThreadTimer, Count> Timers;
    for (size_t I = 0; I < Count; ++I) {
        Timers[I].SetInterval(500);
        Timers[I].SetOnTimer([&, I](TObject*) {
            if (Ticks[I] < 0)
                Ticks[I] = Clock.elapsed();
        });
    }
    PumpUntil([&] { return Clock.elapsed() >= 250; }, 3000);
    for (size_t I = 0; I < Count; ++I)
        Cases[I].AtHalfway(Timers[I]);
    PumpUntil([&] { return std::all_of(Ticks.begin(), Ticks.end(), [](int64_t Tick) { return Tick >= 0; }); }, 3000);
    for (size_t I = 0; I < Count; ++I) {
        SCOPED_TRACE(Cases[I].Name);
        ASSERT_GE(Ticks[I], 0);
        if (Cases[I].Restarts)
            EXPECT_GE(Ticks[I], 700);
        else
            EXPECT_LT(Ticks[I], 700);
    }
}

TEST(ThreadTimerTest, RaisingHandlerIsReportedAndTheTimerGoesOn)
{
    std::vector<std::string> Reported;
    SetApplicationExceptionHandler([&](const std::string& Message) { Reported.push_back(Message); });
    TThreadTimer Timer;
    Timer.SetInterval(5);
    int Ticks = 0;
    Timer.SetOnTimer([&](TObject*) {
        ++Ticks;
        throw Exception("tick failed");
    });
    EXPECT_TRUE(PumpUntil([&] { return Ticks >= 3; }));
    SetApplicationExceptionHandler({});
    ASSERT_GE(Reported.size(), 3u);
    EXPECT_EQ(Reported[0], "tick failed");
    EXPECT_TRUE(Timer.Enabled());
}
