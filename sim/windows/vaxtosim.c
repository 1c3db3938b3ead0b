/* vaxtosim.sys: a WDM kernel-mode driver that serves the simulated acquisition device to the
 * Windows library, so vaxto.dll can run end to end without hardware.
 *
 * It creates \Device\VAXTODevice0 to 3, reachable from user mode as \\.\VAXTODevice0 to 3, and
 * answers the three device-control requests (bulk read, string query, control request) with
 * the buffered method, through the same device model the Linux stand-in uses. The model's
 * clock is the performance counter. The application's thread and the library's timer thread
 * send requests at once, so each request runs under its device's spin lock.
 */
#include <ntddk.h>

#include "sim/windows/model_bridge.h"

/* The largest request block the library sends (the string query); the model reads no more. */
#define VAXTOSIM_REQUEST_MAX 64
#define VAXTOSIM_NAME_CHARS 32

typedef struct DeviceExtension {
  int instance;
  KSPIN_LOCK lock; /* held around every call into the model */
  UNICODE_STRING link;
  WCHAR link_text[VAXTOSIM_NAME_CHARS];
} DeviceExtension;

DRIVER_INITIALIZE DriverEntry;
static DRIVER_UNLOAD Unload;
static DRIVER_DISPATCH CompleteOpenClose;
static DRIVER_DISPATCH DeviceControl;

/* Nanoseconds on the performance counter, which follows wall time and never goes back. */
static uint64_t NowNs(void) {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER count = KeQueryPerformanceCounter(&frequency);
  const uint64_t f = (uint64_t)frequency.QuadPart;
  const uint64_t c = (uint64_t)count.QuadPart;
  if (f == 0) return 0;
  return c / f * 1000000000u + c % f * 1000000000u / f;
}

/* `base` followed by the decimal digit of `instance` (0-9), into `text`. */
static void MakeName(UNICODE_STRING *name, WCHAR *text, const WCHAR *base, int instance) {
  int length = 0;
  while (base[length] != 0 && length < VAXTOSIM_NAME_CHARS - 2) {
    text[length] = base[length];
    ++length;
  }
  text[length++] = (WCHAR)(L'0' + instance);
  text[length] = 0;
  RtlInitUnicodeString(name, text);
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS CompleteOpenClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* Buffered method: the request arrives in SystemBuffer and the reply goes back in the same
 * buffer, so the request is copied out before the model writes its reply. */
static NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  DeviceExtension *extension = (DeviceExtension *)device->DeviceExtension;
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR *buffer = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
  UCHAR request[VAXTOSIM_REQUEST_MAX];
  uint32_t returned = 0;
  KIRQL irql;
  int ok;

  if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (buffer == NULL) {
    in_size = 0;
    out_size = 0;
  }
  if (in_size > VAXTOSIM_REQUEST_MAX) in_size = VAXTOSIM_REQUEST_MAX;
  for (ULONG i = 0; i < in_size; ++i) request[i] = buffer[i];

  KeAcquireSpinLock(&extension->lock, &irql);
  /* The time is read under the lock, so the model sees requests in the order it serves them. */
  ok = SimBridgeControl(extension->instance, NowNs(), code, request, in_size, buffer, out_size,
                        &returned);
  KeReleaseSpinLock(&extension->lock, irql);

  if (!ok) return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
  return Complete(irp, STATUS_SUCCESS, returned);
}

static void Unload(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT device = driver->DeviceObject;
  while (device != NULL) {
    PDEVICE_OBJECT next = device->NextDevice;
    DeviceExtension *extension = (DeviceExtension *)device->DeviceExtension;
    IoDeleteSymbolicLink(&extension->link);
    IoDeleteDevice(device);
    device = next;
  }
}

/* One device object, its model at power-on and its user-mode name. */
static NTSTATUS CreateInstance(PDRIVER_OBJECT driver, int instance) {
  WCHAR device_text[VAXTOSIM_NAME_CHARS];
  UNICODE_STRING device_name;
  PDEVICE_OBJECT device = NULL;
  DeviceExtension *extension;
  NTSTATUS status;

  MakeName(&device_name, device_text, L"\\Device\\VAXTODevice", instance);
  status = IoCreateDevice(driver, sizeof(DeviceExtension), &device_name, FILE_DEVICE_UNKNOWN, 0,
                          FALSE, &device);
  if (!NT_SUCCESS(status)) return status;

  extension = (DeviceExtension *)device->DeviceExtension;
  extension->instance = instance;
  KeInitializeSpinLock(&extension->lock);
  SimBridgeInit(instance, NowNs());
  MakeName(&extension->link, extension->link_text, L"\\DosDevices\\VAXTODevice", instance);
  status = IoCreateSymbolicLink(&extension->link, &device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  (void)registry_path;
  driver->MajorFunction[IRP_MJ_CREATE] = CompleteOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CompleteOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CompleteOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;

  for (int instance = 0; instance < VAXTOSIM_DEVICE_COUNT; ++instance) {
    const NTSTATUS status = CreateInstance(driver, instance);
    if (!NT_SUCCESS(status)) {
      Unload(driver); /* all or nothing: a driver that fails to load leaves no devices */
      return status;
    }
  }
  return STATUS_SUCCESS;
}
