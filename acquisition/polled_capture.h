// Polled capture: no timer and no background thread. Every read checks the device status,
// pulls bulk blocks straight into the library, hands back every whole sample at once and
// carries a trailing odd byte over to the next read, so that no sample is ever split.
#ifndef VAXTO_ACQUISITION_POLLED_CAPTURE_H_
#define VAXTO_ACQUISITION_POLLED_CAPTURE_H_

#include <stdint.h>

#include "platform/services.h"

namespace vaxto {

// VAXTO_AD_Pro. Marks polled capture started (even when set-up fails) after ending a running
// capture of either mode. 0, or -1 when set-up fails.
int StartPolledCapture(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                       int port4Bit0, int port4Bit2, int pacing);
// VAXTO_Read_Pro (carry kept in the library) and VAXTO_PollAD_Pro (carry kept by the caller:
// `pending` and `value` are the two fields of its record, written only after a transfer). The
// sample count; 1 when polled capture is not started; 0 when status 0x01 is clear; -1 when status
// 0x04 is clear, the ring count is past its mark, or a buffer is null. Early results leave the
// carried byte, wherever it is kept, untouched.
int ReadPolledCapture(HANDLE device, int *samples);
int PollPolledCapture(HANDLE device, int32_t *pending, int32_t *value, int *samples);
// VAXTO_StopAD_Pro. Always 0.
int StopPolledCapture(HANDLE device);

}  // namespace vaxto

#endif  // VAXTO_ACQUISITION_POLLED_CAPTURE_H_
