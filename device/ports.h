// Port commands: byte and word ports and the reset, each one control request. They keep no
// state between calls and may be issued from any thread.
#ifndef VAXTO_DEVICE_PORTS_H_
#define VAXTO_DEVICE_PORTS_H_

#include "platform/services.h"

namespace vaxto {

// Ports and byte values are the low 8 bits of the integer given; word values the low 16.
int PortReadByte(HANDLE device, int port);              // 0-255, or -1
int PortReadWord(HANDLE device, int port);              // 0-65535, or -1
int PortWriteByte(HANDLE device, int port, int value);  // 0, or -1
int PortWriteWord(HANDLE device, int port, int value);  // 0, or -1
// Resets the device, then pauses 1 ms whether or not the request succeeded. 0, or -1.
int DeviceReset(HANDLE device);

}  // namespace vaxto

#endif  // VAXTO_DEVICE_PORTS_H_
