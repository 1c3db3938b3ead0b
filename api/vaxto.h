/* vaxto: host interface to the USB data-acquisition device (16-bit ADC, 16-bit digital I/O).
 *
 * Conventions
 *  1. Results. Every function returns one 32-bit value: 0 for success, -1 for failure, or a
 *     non-negative count where it returns an amount. The exceptions are stated with their
 *     functions: VAXTO_DI (65535 when its request fails), VAXTO_Read_Pro and VAXTO_PollAD_Pro
 *     (1 when polled capture is not started, 0 when the device has no data), VAXTO_StopAD and
 *     VAXTO_StopAD_Pro (always 0) and VAXTO_OpenDevice (INVALID_HANDLE_VALUE). Nothing is
 *     reported through the platform's per-thread error code.
 *  2. Handles. VAXTO_OpenDevice returns the handle of the driver's device file; it belongs to
 *     the caller until VAXTO_CloseDevice. The library keeps no list of open handles; only
 *     VAXTO_AD keeps a copy for its timer thread, so that handle must stay open until
 *     VAXTO_StopAD.
 *  3. Buffers. Every pointer argument points into caller-owned memory that the library writes
 *     only during the call that receives it. Sizes are fixed per function (see each one); a
 *     null pointer where a buffer is required gives -1 and nothing is sent to the device,
 *     except that the polled reads return 1 first when polled capture is not started.
 *  4. Arguments. Integers are truncated to the width of the device field they feed (8 bits for
 *     ports and byte values, 16 bits for word values and bulk lengths, single bits or nibbles
 *     for set-up values); they are not range-checked. The pacing value is raised to 12.
 *  5. Threads. Any thread may call any function. One acquisition (timer-driven or polled)
 *     runs per process, shared by all handles; the capture functions must not be called
 *     concurrently from several application threads. Timer-driven capture runs its transfers
 *     on the platform's multimedia-timer thread.
 *  6. Output. Every successful bulk read writes "BULK read Length:<n>" and a newline to the
 *     process's standard output.
 *  7. Calling convention. Every function uses VAXTO_CALL: __cdecl on Windows, the platform's
 *     C convention elsewhere. Names are undecorated; on Windows each also has a fixed ordinal.
 */
#ifndef VAXTO_H_
#define VAXTO_H_

#if defined(_WIN32)
#include <windows.h>
#define VAXTO_CALL __cdecl
#else
#include <stdint.h>
#define VAXTO_CALL
#if !defined(VAXTO_PLATFORM_HANDLE)
#define VAXTO_PLATFORM_HANDLE
typedef void *HANDLE;
#endif
#if !defined(INVALID_HANDLE_VALUE)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif
#endif

#if !defined(VAXTO_API)
#if defined(_WIN32) && defined(VAXTO_BUILDING)
#define VAXTO_API /* names and ordinals come from vaxto.def */
#elif defined(_WIN32)
#define VAXTO_API __declspec(dllimport)
#elif defined(VAXTO_BUILDING)
#define VAXTO_API __attribute__((visibility("default")))
#else
#define VAXTO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The device's sample clock: one sample every `pacing` ticks, so 40 MHz / pacing samples per
 * second. */
#define VAXTO_CLOCK_HZ 40000000
/* The pacing values the device honours: the library raises smaller ones to VAXTO_PACING_MIN
 * (the fastest rate, 3333333 Hz); VAXTO_PACING_MAX is the slowest (about 610 Hz). */
#define VAXTO_PACING_MIN 12
#define VAXTO_PACING_MAX 65535

/* Slots a timer-driven read (VAXTO_Read) may fill: size its array for this many. */
#define VAXTO_READ_MAX_SAMPLES 524288
/* Timer mode (VAXTO_AD) collects the device's data on a timer every VAXTO_TIMER_PERIOD_MS
 * milliseconds, at most four of the largest transfer size (4 x 16384 bytes) per tick: so it
 * keeps up with at most VAXTO_TIMER_MAX_RATE_HZ samples a second (about 3.28 MS/s), below the
 * fastest pacing's 3.33 MS/s. Faster captures overrun in timer mode; polled mode has no such
 * ceiling. */
#define VAXTO_TIMER_PERIOD_MS 10
#define VAXTO_TIMER_MAX_RATE_HZ 3276800
/* Bytes per bulk read during capture at a pacing value: the smallest power of two above
 * 800000 / pacing, within 512-16384; the pacing is taken as the library takes it (low 16 bits,
 * raised to 12). */
#define VAXTO_PACING_APPLIED(pacing) \
  ((((pacing)&0xFFFF) < VAXTO_PACING_MIN) ? VAXTO_PACING_MIN : ((pacing)&0xFFFF))
#define VAXTO_TRANSFER_SIZE(pacing)                        \
  ((800000 / VAXTO_PACING_APPLIED(pacing)) < 512    ? 512  \
   : (800000 / VAXTO_PACING_APPLIED(pacing)) < 1024 ? 1024 \
   : (800000 / VAXTO_PACING_APPLIED(pacing)) < 2048 ? 2048 \
   : (800000 / VAXTO_PACING_APPLIED(pacing)) < 4096 ? 4096 \
   : (800000 / VAXTO_PACING_APPLIED(pacing)) < 8192 ? 8192 \
                                                    : 16384)
/* Slots one polled read (VAXTO_Read_Pro, VAXTO_PollAD_Pro) may fill at a pacing value: a read
 * gathers fewer than four transfer sizes plus one 32768-byte reply, so fewer than
 * 2 * transfer size + 16384 samples. */
#define VAXTO_READ_PRO_SLOTS(pacing) (2 * VAXTO_TRANSFER_SIZE(pacing) + 16384)
/* Slots a polled read may fill at any pacing (the largest transfer size): 49152. */
#define VAXTO_READ_PRO_MAX_SAMPLES VAXTO_READ_PRO_SLOTS(VAXTO_PACING_MIN)
/* Bytes VAXTO_Info writes into its text buffer. */
#define VAXTO_INFO_TEXT_BYTES 70
/* Largest reply of one bulk read; a VAXTO_BulkRead buffer needs this much room. */
#define VAXTO_BULK_MAX_BYTES 32768

/* The device's ports and bits that hosts use directly, with VAXTO_inb and VAXTO_outb. */
#define VAXTO_PORT_STATUS 0   /* byte; read: the status bits below */
#define VAXTO_PORT_SETUP1 1   /* byte; set-up: bits 0-3 take port1Low */
#define VAXTO_PORT_CONTROL 4  /* byte; bit 0 (VAXTO_CONTROL_SAMPLING) runs sampling */
#define VAXTO_PORT_PACING 6   /* word (ports 6 and 7, low byte first); the pacing value */
#define VAXTO_PORT_DIGITAL 14 /* word; digital inputs (read), outputs (write): VAXTO_DI/DO */
/* Non-zero for the ports that program a capture (0, 1, 4, 6 and 7): a write to one of them
 * while a capture runs changes or stops its stream, so hosts refuse such writes then. */
#define VAXTO_PORT_PROGRAMS_CAPTURE(port)                                                        \
  ((port) == VAXTO_PORT_STATUS || (port) == VAXTO_PORT_SETUP1 || (port) == VAXTO_PORT_CONTROL || \
   (port) == VAXTO_PORT_PACING || (port) == VAXTO_PORT_PACING + 1)
#define VAXTO_CONTROL_SAMPLING 0x01 /* port 4 bit 0: set while the device samples */
/* Status bits (port 0). A failed status read (-1) has every bit set. */
#define VAXTO_STATUS_DATA 0x01    /* data ready; clear: polled reads return 0 */
#define VAXTO_STATUS_EMPTY 0x02   /* no data yet; set: the timer's tick transfers nothing */
#define VAXTO_STATUS_HEALTHY 0x04 /* clear after an overrun, until a reset: reads give -1 */

/* The set-up's first three values as the simulated devices read them (instances 0-3 on Linux,
 * the simulated driver on Windows). port0Low (port 0 bits 0-3) selects the signal: */
#define VAXTO_SIGNAL_COUNTER 0 /* 0, 1, 2, ...: each sample one more than the last, mod 65536 */
#define VAXTO_SIGNAL_SINE 1
#define VAXTO_SIGNAL_TRIANGLE 2
#define VAXTO_SIGNAL_NOISE 3
#define VAXTO_SIGNAL_COUNT 4 /* codes 0 to VAXTO_SIGNAL_COUNT - 1; others give the counter */
/* port0High (port 0 bits 6-7) is the amplitude step k, 0-VAXTO_AMPLITUDE_MAX: sine, triangle
 * and noise are scaled by 1/2^k about mid-scale. A host writing port 0 itself places k with
 * VAXTO_AMPLITUDE_SHIFT, within VAXTO_AMPLITUDE_MASK. */
#define VAXTO_AMPLITUDE_MAX 3
#define VAXTO_AMPLITUDE_SHIFT 6
#define VAXTO_AMPLITUDE_MASK 0xC0
/* port1Low (port 1 bits 0-3) is the period code k, 0-VAXTO_PERIOD_MAX: one period of sine and
 * triangle lasts VAXTO_PERIOD_SAMPLES(k) = 256 << k samples. */
#define VAXTO_PERIOD_MAX 15
#define VAXTO_PERIOD_SAMPLES(k) (256 << ((k)&VAXTO_PERIOD_MAX))

/* The caller-owned carry of VAXTO_PollAD_Pro. Set pending to 0 before the first read and
 * pass the same record to every read of one capture. */
typedef struct PollCarry {
  int pending; /* non-zero when value is carried into the next read */
  int value;   /* the carried byte, 0-255; meaningful only while pending is non-zero */
} PollCarry;

/* Opens instance `instance` ("\\.\VAXTODevice<instance>"). INVALID_HANDLE_VALUE on failure. */
VAXTO_API HANDLE VAXTO_CALL VAXTO_OpenDevice(int instance);
/* Closes the handle. INVALID_HANDLE_VALUE gives 0 without any platform call. 0 or -1. */
VAXTO_API int VAXTO_CALL VAXTO_CloseDevice(HANDLE device);
/* Writes exactly 70 bytes: identity strings 1 and 2 joined by three spaces. 0 or -1 (the
 * text is untouched when string 1 cannot be read). */
VAXTO_API int VAXTO_CALL VAXTO_Info(HANDLE device, char *text);

/* Timer-driven capture. VAXTO_AD programs the device from the seven set-up values and starts
 * a 10 ms timer that collects the stream into the library's 2 MiB ring. 0 or -1. */
VAXTO_API int VAXTO_CALL VAXTO_AD(HANDLE device, int port0Low, int port1Low, int port0High,
                                  int port4Bit4, int port4Bit0, int port4Bit2, int pacing);
/* Moves the whole samples held in the ring into `samples` (room for 524288). The count, or -1
 * when the device reports an overrun (status bit 0x04 clear) or the ring overflowed. */
VAXTO_API int VAXTO_CALL VAXTO_Read(HANDLE device, int *samples);
/* Ends timer-driven capture; when it returns no transfer runs and none will start. 0. */
VAXTO_API int VAXTO_CALL VAXTO_StopAD(HANDLE device);

/* 16-bit digital input (port 14). 0-65535; a failed request reads as 65535. */
VAXTO_API int VAXTO_CALL VAXTO_DI(HANDLE device);
/* 16-bit digital output (port 14). 0 or -1. */
VAXTO_API int VAXTO_CALL VAXTO_DO(HANDLE device, int value);

/* Polled capture: no timer, each read pulls the device's data directly. */
VAXTO_API int VAXTO_CALL VAXTO_AD_Pro(HANDLE device, int port0Low, int port1Low, int port0High,
                                      int port4Bit4, int port4Bit0, int port4Bit2, int pacing);
/* The whole samples collected by this call (room for 2 * transfer size + 16384, at most
 * 49152); 1 when polled capture is not started, 0 when the device has no data, -1 on an
 * overrun. A trailing odd byte is kept in the library for the next read. */
VAXTO_API int VAXTO_CALL VAXTO_Read_Pro(HANDLE device, int *samples);
/* Ends polled capture. 0. */
VAXTO_API int VAXTO_CALL VAXTO_StopAD_Pro(HANDLE device);
/* As VAXTO_Read_Pro, with the trailing odd byte kept in the caller's `carry`. */
VAXTO_API int VAXTO_CALL VAXTO_PollAD_Pro(HANDLE device, PollCarry *carry, int *samples);

/* Single byte ports: a read gives 0-255 or -1; a write gives 0 or -1. */
VAXTO_API int VAXTO_CALL VAXTO_inb(HANDLE device, int port);
VAXTO_API int VAXTO_CALL VAXTO_outb(HANDLE device, int port, int value);
/* One raw bulk read of up to `length` (low 16 bits) bytes into `buffer`, which must hold a
 * whole reply (32768 bytes). The byte count received, or -1. */
VAXTO_API int VAXTO_CALL VAXTO_BulkRead(HANDLE device, unsigned char *buffer, int length);
/* Resets the device. 0 or -1. */
VAXTO_API int VAXTO_CALL VAXTO_ResetUSB(HANDLE device);

#ifdef __cplusplus
}
#endif

#endif /* VAXTO_H_ */
