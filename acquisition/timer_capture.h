// Timer-driven capture: a periodic 10 ms platform timer pulls bulk blocks into the ring on
// the timer thread; the application drains whole samples whenever it likes.
#ifndef VAXTO_ACQUISITION_TIMER_CAPTURE_H_
#define VAXTO_ACQUISITION_TIMER_CAPTURE_H_

#include "platform/services.h"

namespace vaxto {

inline constexpr unsigned kTimerPeriodMs = 10;
inline constexpr int kReadMaxSamples = 524288;

// VAXTO_AD. A timer capture already running is ended first, and a started polled capture is
// stopped, before anything is sent. 0, or -1 (set-up failed, or the timer could not start:
// lastErrorText says why, and capture stays inactive).
int StartTimerCapture(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                      int port4Bit0, int port4Bit2, int pacing);
// VAXTO_Read: the number of samples moved into `samples` (at most 524288), or -1 when the
// device reports an overrun (status 0x04 clear), the ring has overflowed, or `samples` is null.
int ReadTimerCapture(HANDLE device, int *samples);
// VAXTO_StopAD. When it returns, no tick runs and none will start. Always 0.
int StopTimerCapture(HANDLE device);

// The timer callback; ignores its arguments. Exposed for tests that run ticks by hand.
void CALLBACK CaptureTick(UINT timer_id, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                          DWORD_PTR reserved2);

}  // namespace vaxto

#endif  // VAXTO_ACQUISITION_TIMER_CAPTURE_H_
