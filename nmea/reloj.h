// The program's clock: one injectable tick source for every span and
// deadline (the lamp, the sky, the log's interval, the recording's sync, the
// port's retry, the speed hunt, the loop's updates and second looks, the
// display's painted changes), and the monotonic milliseconds for the time
// limits no test's clock may stretch (a network step, a drain, the pause
// before the loop). Apart from SDL, as every reader of sentences is.
#pragma once

#include <stdint.h>

// The one tick source: milliseconds since the clock was first read (as SDL's
// tick count counts from its start), or a test's clock. A tick count wraps
// after 49.7 days: spans are unsigned differences of ticks, never stored
// deadlines compared signed.
extern uint32_t (*RelojTicks)();

uint32_t TicksArranque(); // the tick source the program runs on
// What every Falta... function (the loop's table of timed duties) says
// while nothing is due: its state then changes only on input.
const uint32_t PLAZO_NINGUNO = UINT32_MAX;
// Milliseconds of the monotonic clock, in 64 bits: seconds times 1000
// overflow a 32-bit long after 24.8 days of uptime.
int64_t Milisegundos();
// The module as the program starts: RelojTicks is TicksArranque again.
// Tests that inject a clock call it (or a reset that calls it) after.
void ReiniciaReloj();
