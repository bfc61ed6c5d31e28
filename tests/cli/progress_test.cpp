// The progress line: times as h:mm:ss, and the time left at the speed so far.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "files/progress.h"

TEST(Progress, ClockIsHoursMinutesSecondsRoundedDown)
{
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case c : {Case{0.0, "0:00:00"}, {59.99, "0:00:59"}, {60.0, "0:01:00"}, {3725.5, "1:02:05"},
                         {36000.0 * 3 + 1, "30:00:01"}, {-4.0, "0:00:00"}, {NAN, "0:00:00"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Clock(c.seconds), c.text);
    }
}

TEST(Progress, LineGivesTheShareTheTimesAndWhatIsLeft)
{
    // 70 s of 200 s in 2 s: 35x real time, 130 s of audio left, 3.71 s at that speed, shown as 4.
    EXPECT_EQ(ProgressLine(70.0, 200.0, 2.0),
              "[##########....................]  35%  0:01:10 / 0:03:20  35x real time  ETA 0:00:04");
    // An hour and a half at 300x: 18 s in, 2 minutes of audio left take 0.4 s, shown as a second.
    EXPECT_EQ(ProgressLine(5280.0, 5400.0, 17.6),
              "[#############################.]  98%  1:28:00 / 1:30:00  300x real time  ETA 0:00:01");
    EXPECT_EQ(ProgressLine(200.0, 200.0, 1.0),
              "[##############################] 100%  0:03:20 / 0:03:20  200x real time  ETA 0:00:00");
    // A pipe's length is not known: no bar, no ETA.
    EXPECT_EQ(ProgressLine(3725.0, std::nullopt, 10.0), "1:02:05  372x real time");
}
