// GPIO v2: the requests handed to the kernel and the events read back. There
// is no GPIO chip on the test machines: only a missing chip reaches the kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "radio/radio_gpio.h"

TEST(RadioGpio, OutputRequestGrantsTheLevelsGiven) {
  const uint32_t offsets[] = {17, 27};
  const bool levels[] = {false, true};
  gpio_v2_line_request request;
  memset(&request, 0xA5, sizeof request);  // every field must be written
  GpioOutputRequest(offsets, levels, 2, request);
  EXPECT_EQ(request.num_lines, 2u);
  EXPECT_EQ(request.offsets[0], 17u);
  EXPECT_EQ(request.offsets[1], 27u);
  // The request held 0xA5 bytes before the call, so a zero here shows that entries past num_lines
  // are cleared too.
  EXPECT_EQ(request.offsets[2], 0u);
  EXPECT_STREQ(request.consumer, "pttclient");
  EXPECT_EQ(request.config.flags, static_cast<uint64_t>(GPIO_V2_LINE_FLAG_OUTPUT));
  ASSERT_EQ(request.config.num_attrs, 1u);
  EXPECT_EQ(request.config.attrs[0].attr.id, static_cast<uint32_t>(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES));
  EXPECT_EQ(request.config.attrs[0].attr.values, 0b10u);
  EXPECT_EQ(request.config.attrs[0].mask, 0b11u);
  EXPECT_EQ(request.event_buffer_size, 0u);
  EXPECT_EQ(request.config.attrs[1].attr.id, 0u);
}

TEST(RadioGpio, InputRequestWatchesBothEdges) {
  const uint32_t offsets[] = {4};
  const uint64_t edges =
      GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  gpio_v2_line_request request;
  GpioInputRequest(offsets, 1, true, request);
  EXPECT_EQ(request.num_lines, 1u);
  EXPECT_EQ(request.offsets[0], 4u);
  EXPECT_EQ(request.config.flags, edges);
  ASSERT_EQ(request.config.num_attrs, 1u);
  EXPECT_EQ(request.config.attrs[0].attr.id, static_cast<uint32_t>(GPIO_V2_LINE_ATTR_ID_DEBOUNCE));
  EXPECT_EQ(request.config.attrs[0].attr.debounce_period_us, 20000u);
  EXPECT_EQ(request.config.attrs[0].mask, 0b1u);

  // The same request is filled again, so the debounce attribute of the first call must not
  // survive: the count returns to 0 while the edge flags stay.
  GpioInputRequest(offsets, 1, false, request);  // a chip that refuses the debounce
  EXPECT_EQ(request.config.flags, edges);
  EXPECT_EQ(request.config.num_attrs, 0u);
}

// The mask names the lines to change and the bits give their levels, so a line driven low needs
// its mask bit set and its value bit clear.
TEST(RadioGpio, ValuesSetEveryLineOfTheRequest) {
  struct Case {
    bool levels[2];
    int count;
    uint64_t bits, mask;
  };
  // The last case passes a count of 1 with two true levels: the second must reach neither bits nor
  // mask.
  const Case cases[] = {{{false, false}, 2, 0b00, 0b11},
                        {{true, false}, 2, 0b01, 0b11},
                        {{false, true}, 2, 0b10, 0b11},
                        {{true, true}, 1, 0b1, 0b1}};
  for (const Case& c : cases) {
    const gpio_v2_line_values v = GpioValues(c.levels, c.count);
    EXPECT_EQ(v.bits, c.bits);
    EXPECT_EQ(v.mask, c.mask);
  }
}

// The result is the index into the offsets, not the offset itself: offset 9 gives 1, and an event
// that does not fit gives -1.
TEST(RadioGpio, EventsNameTheirLineAndLevel) {
  const uint32_t offsets[] = {5, 9};
  struct Case {
    uint32_t id, offset;
    int line;
    bool high;
  };
  const Case cases[] = {
      {GPIO_V2_LINE_EVENT_RISING_EDGE, 5, 0, true},
      {GPIO_V2_LINE_EVENT_FALLING_EDGE, 9, 1, false},
      {GPIO_V2_LINE_EVENT_RISING_EDGE, 6, -1, true},  // not one of ours
      {7, 5, -1, false},                             // not an edge
  };
  for (const Case& c : cases) {
    gpio_v2_line_event event{};
    event.id = c.id;
    event.offset = c.offset;
    // Starts as the opposite of the expected level, so a call that leaves it unwritten fails the
    // check below.
    bool high = !c.high;
    EXPECT_EQ(GpioEventLine(event, offsets, 2, high), c.line) << c.id << " " << c.offset;
    if (c.line >= 0) {
      EXPECT_EQ(high, c.high);
    }
  }
}

// The failure comes back as a negative errno value, in place of a descriptor.
TEST(RadioGpio, MissingChipIsAnError) {
  EXPECT_EQ(GpioOpenChip("/dev/gpiochip-none"), -ENOENT);
}
