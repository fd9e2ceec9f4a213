// Where a sequenced frame goes in its sender's ring.
#include "audio/sequence.h"

#include <gtest/gtest.h>

// Runs PlaceFrame over a table and checks the chosen place together with its lost and back counts.
// Distances wrap at 65536, so next 0xFFFE with sequence 1 means 3 lost. Fifty lost frames still
// count as a gap, 51 restart the run.
TEST(PlaceFrame, ByItsNumberAgainstTheNextAndTheQueue) {
  struct Case {
    const char* name;
    bool started;
    uint16_t next, sequence;
    int32_t queued;
    Place place;
    // back is the distance behind next, accepted up to queued: with next 10 and queued 3, sequence
    // 7 is 3 back and late, sequence 6 is 4 back and dropped.
    int32_t lost, back;
  } cases[] = {
      {"first of a run", false, 0, 500, 0, Place::kRestart, 0, 0},
      {"next in line", true, 10, 10, 2, Place::kNext, 0, 0},
      {"next across the wrap", true, 0xFFFF, 0xFFFF, 0, Place::kNext, 0, 0},
      {"one lost before it", true, 10, 11, 2, Place::kAfterGap, 1, 0},
      {"gap across the wrap", true, 0xFFFE, 1, 2, Place::kAfterGap, 3, 0},
      {"a second's gap is still a gap", true, 10, 60, 2, Place::kAfterGap, 50, 0},
      {"a longer jump restarts", true, 10, 61, 2, Place::kRestart, 0, 0},
      {"late, its cell still queued", true, 10, 8, 3, Place::kLate, 0, 2},
      {"late, the oldest cell queued", true, 10, 7, 3, Place::kLate, 0, 3},
      {"late, its cell played", true, 10, 6, 3, Place::kDropped, 0, 0},
      {"the newest again, queue empty", true, 10, 9, 0, Place::kDropped, 0, 0},
      {"far behind: a restarted sender", true, 1000, 10, 3, Place::kRestart, 0, 0},
  };
  for (const Case& c : cases) {
    const Placement p = PlaceFrame(c.started, c.next, c.sequence, c.queued);
    EXPECT_EQ(p.place, c.place) << c.name;
    EXPECT_EQ(p.lost, c.lost) << c.name;
    EXPECT_EQ(p.back, c.back) << c.name;
  }
}
