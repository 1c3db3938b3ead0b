// The module-wide acquisition record, the set-up both capture modes share, and the rule that
// sizes bulk transfers. One record per process in static storage: one capture at a time,
// whatever the number of open devices.
#ifndef VAXTO_ACQUISITION_STATE_H_
#define VAXTO_ACQUISITION_STATE_H_

#include <atomic>
#include <stdint.h>

#include "platform/services.h"

namespace vaxto {

inline constexpr int32_t kRingBytes = 2097152;  // 2 MiB
inline constexpr int32_t kRingMask = kRingBytes - 1;
inline constexpr int32_t kRingOverflowMark = kRingMask;  // overflowed once the count exceeds it
inline constexpr int32_t kStagingBytes = 70000;
inline constexpr int32_t kInitialTransferSize = 512;
inline constexpr int32_t kMinTransferSize = 512;
inline constexpr int32_t kMaxTransferSize = 16384;
// Transfers continue while the latest reply was longer than this and the call (or tick) holds
// less than kTransfersPerCall transfer sizes.
inline constexpr int32_t kShortReplyBytes = 512;
inline constexpr int32_t kTransfersPerCall = 4;
inline constexpr int kErrorTextChars = 80;
inline constexpr unsigned kTimerResolutionMs = 2;

// Handshake between the application thread (VAXTO_Read, VAXTO_StopAD) and the timer thread
// (CaptureTick): the tick raises callbackBusy before it tests readerBusy; the reader raises
// readerBusy before its second wait for callbackBusy to fall. So either the tick sees the
// reader and skips, or the reader waits for the tick to end, and the ring, its positions,
// lastTransfer, tickTotal and staging are touched by one side at a time. The flags and
// counters read across that handshake (ringCount, acquiring, callbackBusy, readerBusy,
// tickActive) are sequentially consistent atomics so that neither
// side can miss the other's write. tickActive spans the whole callback, including its final
// pause, so that a stop can wait until the callback has returned.
struct AcquisitionState {
  int32_t transferSize = kInitialTransferSize;
  std::atomic<int32_t> ringCount{0};
  int32_t ringReadPos = 0;
  int32_t ringWritePos = 0;
  int32_t lastTransfer = 0;
  int32_t tickTotal = 0;
  std::atomic<int32_t> acquiring{0};
  std::atomic<int32_t> callbackBusy{0};
  std::atomic<uint8_t> readerBusy{0};
  std::atomic<int32_t> tickActive{0};
  HANDLE timerDevice = nullptr;
  uint32_t timerId = 0;
  char lastErrorText[kErrorTextChars] = {};
  int32_t polledRunning = 0;
  int32_t polledFill = 0;
  uint8_t carryValid = 0;
  uint8_t carryByte = 0;
};

// The record's two large areas, kept apart only so that they live in zero-filled storage
// instead of being carried as 2 MiB of zeros in the library file. They belong to the same
// single acquisition and follow the same handshake as the ring fields above.
struct AcquisitionBuffers {
  // Timer mode: the byte ring. Polled mode: a linear collecting area from offset 0.
  uint8_t ring[kRingBytes];
  // Landing area for bulk replies during capture.
  uint8_t staging[kStagingBytes];
};

extern AcquisitionState g_acquisition;
extern AcquisitionBuffers g_buffers;

// Queries, resets and programs the device from the seven set-up values; on success sets
// transferSize for the pacing written. 0, or -1 at the first failing tested step (port-4
// read, reset, port-4 write, pacing write), leaving transferSize and the counters as they were.
int ProgramDevice(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                  int port4Bit0, int port4Bit2, int pacing);
// Bytes per bulk read for pacing value v: the smallest power of two above 800000 / v,
// clamped to 512-16384.
int32_t TransferSizeFor(int32_t pacing);
// Empties the ring: lastTransfer, tickTotal, readerBusy, both positions and ringCount to 0.
void ClearCounters();

// One capture at a time, whatever its mode: ends whichever capture runs, without touching the
// device. A timer capture stops acquiring, its timer is killed and a callback still inside
// (transfers or final pause) is waited for; a started polled capture is marked not started.
// Every capture start calls this before it sends anything, so no timer is left without its
// identifier and ticks never meet polled reads in the shared ring.
void EndCapture();
// The capture timer. Start makes `tick` run every `period_ms` on the timer thread and keeps
// the timer's identifier: 0, or -1 with lastErrorText set. Stop kills the timer by that
// identifier; once it returns, no tick of that timer runs.
int StartCaptureTimer(unsigned period_ms, LPTIMECALLBACK tick);
void StopCaptureTimer();

// Where a transfer loop hands each bulk reply: `count` bytes at `bytes` (the staging area).
using TakeReply = void (*)(const uint8_t *bytes, int32_t count);
// The transfer loop both capture modes share: bulk reads of transferSize bytes into staging,
// each reply (a failed read counts as 0 bytes) stored in lastTransfer, handed to `take`, then
// added to `*total`; repeated while `*total` is under four transfer sizes and the latest reply
// was longer than 512 bytes. `*total` starts where the caller has it (a polled read counts its
// carried byte).
void TransferLoop(HANDLE device, int32_t *total, TakeReply take);

// Waits until `flag` reads 0: a short spin, then yielding the processor between looks, so a
// wait that spans a tick's device requests does not burn a core. No time-out: what is waited
// for always ends.
template <typename T>
void WaitUntilClear(const std::atomic<T> &flag) {
  constexpr int kSpinsBeforeYield = 64;
  for (int spins = 0; flag.load() != 0; ++spins) {
    if (spins >= kSpinsBeforeYield) SwitchToThread();
  }
}

}  // namespace vaxto

#endif  // VAXTO_ACQUISITION_STATE_H_
