/* The host program: loads the vaxto library at run time, as an application does, and checks it
 * from the outside through the public header alone.
 *
 *   host [library]    (default: vaxto.dll on Windows, libvaxto.so elsewhere)
 *
 * Output: one line per check, "ok" or "FAIL" first. Export checks (names, and on Windows the
 * ordinals and the empty slots) are summed up on a line of their own; the closing line counts
 * the behaviour checks only, "N passed, N failed", so that it reads the same on every
 * platform. The exit code is non-zero when any check failed.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vaxto.h"

/* Any function pointer, as the loader hands it out; cast to the export's own type to call. */
typedef void (*AnyFn)(void);

/* The loader shim: the only platform-specific part of this program. */
#if defined(_WIN32)
#define HOST_DEFAULT_LIBRARY "vaxto.dll"
#define HOST_HAS_ORDINALS 1
typedef HMODULE Library;
static Library OpenLibrary(const char *path) { return LoadLibraryA(path); }
static AnyFn FindByName(Library lib, const char *name) { return (AnyFn)GetProcAddress(lib, name); }
static AnyFn FindByOrdinal(Library lib, int ordinal) {
  return (AnyFn)GetProcAddress(lib, MAKEINTRESOURCEA(ordinal));
}
static void DescribeLoadError(char *text, size_t size) {
  snprintf(text, size, "LoadLibraryA error %lu", (unsigned long)GetLastError());
}
static void CloseLibrary(Library lib) { FreeLibrary(lib); }
#else
#include <dlfcn.h>
#define HOST_DEFAULT_LIBRARY "libvaxto.so"
#define HOST_HAS_ORDINALS 0
typedef void *Library;
static Library OpenLibrary(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static AnyFn FindByName(Library lib, const char *name) {
  AnyFn fn;
  void *symbol = dlsym(lib, name);
  memcpy(&fn, &symbol, sizeof(fn)); /* POSIX: object and function pointers share a form */
  return fn;
}
static void DescribeLoadError(char *text, size_t size) {
  const char *error = dlerror();
  snprintf(text, size, "%s", error != NULL ? error : "dlopen failed");
}
static void CloseLibrary(Library lib) { dlclose(lib); }
#endif

/* Every export with its fixed ordinal. The pointer types come from the header's own
 * declarations, so a call through them cannot drift from the signature the library promises. */
#define HOST_EXPORTS(X) \
  X(1, OpenDevice)      \
  X(2, CloseDevice)     \
  X(3, Info)            \
  X(12, AD)             \
  X(13, Read)           \
  X(14, StopAD)         \
  X(15, DI)             \
  X(16, DO)             \
  X(22, AD_Pro)         \
  X(23, Read_Pro)       \
  X(24, StopAD_Pro)     \
  X(25, PollAD_Pro)     \
  X(51, inb)            \
  X(52, outb)           \
  X(53, BulkRead)       \
  X(55, ResetUSB)

typedef struct Api {
#define HOST_API_MEMBER(ordinal, name) __typeof__(&VAXTO_##name) name;
  HOST_EXPORTS(HOST_API_MEMBER)
#undef HOST_API_MEMBER
} Api;

#if HOST_HAS_ORDINALS
/* Ordinals inside the table's range that must hold no function: one from each empty run. */
static const int kEmptyOrdinals[] = {4, 17, 26, 54};
#endif

typedef struct Tally {
  int passed;
  int failed;
} Tally;

static void Check(Tally *tally, int ok, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s ", ok ? "ok  " : "FAIL");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  if (ok) {
    ++tally->passed;
  } else {
    ++tally->failed;
  }
}

/* Resolves one export by name; where the platform has ordinals, also checks that its ordinal
 * gives the same function. NULL when the name does not resolve. */
static AnyFn ResolveExport(Library lib, int ordinal, const char *name, Tally *exports) {
  AnyFn by_name = FindByName(lib, name);
#if HOST_HAS_ORDINALS
  AnyFn by_ordinal = FindByOrdinal(lib, ordinal);
  Check(exports, by_name != NULL && by_name == by_ordinal,
        "export %s resolves by name and by ordinal %d to one function%s", name, ordinal,
        by_name == NULL         ? " (name not found)"
        : by_ordinal == NULL    ? " (ordinal empty)"
        : by_name != by_ordinal ? " (they differ)"
                                : "");
#else
  (void)ordinal;
  Check(exports, by_name != NULL, "export %s resolves by name", name);
#endif
  return by_name;
}

/* Fills `api` by name (a missing export stays NULL) and checks the empty ordinal slots. */
static void ResolveExports(Library lib, Api *api, Tally *exports) {
#define HOST_RESOLVE(ordinal, name) \
  api->name = (__typeof__(api->name))ResolveExport(lib, ordinal, "VAXTO_" #name, exports);
  HOST_EXPORTS(HOST_RESOLVE)
#undef HOST_RESOLVE
#if HOST_HAS_ORDINALS
  for (size_t i = 0; i < sizeof(kEmptyOrdinals) / sizeof(kEmptyOrdinals[0]); ++i) {
    Check(exports, FindByOrdinal(lib, kEmptyOrdinals[i]) == NULL,
          "empty ordinal %d holds no function", kEmptyOrdinals[i]);
  }
#endif
}

/* Behaviour on a machine where the driver is not installed: no device file exists. */
static void CheckWithoutDriver(const Api *api, Tally *behaviour) {
  if (api->OpenDevice != NULL) {
    HANDLE device = api->OpenDevice(0);
    Check(behaviour, device == INVALID_HANDLE_VALUE,
          "VAXTO_OpenDevice(0) without the driver gives INVALID_HANDLE_VALUE (%p)", (void *)device);
  } else {
    Check(behaviour, 0, "VAXTO_OpenDevice(0) without the driver: export missing");
  }
  if (api->CloseDevice != NULL) {
    const int result = api->CloseDevice(INVALID_HANDLE_VALUE);
    Check(behaviour, result == 0, "VAXTO_CloseDevice(INVALID_HANDLE_VALUE) gives 0 (%d)", result);
  } else {
    Check(behaviour, 0, "VAXTO_CloseDevice(INVALID_HANDLE_VALUE): export missing");
  }
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : HOST_DEFAULT_LIBRARY;
  Tally exports = {0, 0};
  Tally behaviour = {0, 0};

  /* The library's trace lines and ours share standard output; keep them in order. */
  setvbuf(stdout, NULL, _IONBF, 0);

  Library lib = OpenLibrary(path);
  if (lib == NULL) {
    char reason[256];
    DescribeLoadError(reason, sizeof(reason));
    Check(&behaviour, 0, "load %s: %s", path, reason);
    printf("%d passed, %d failed\n", behaviour.passed, behaviour.failed);
    return 1;
  }
  printf("loaded %s\n", path);

  Api api;
  ResolveExports(lib, &api, &exports);
  printf("exports%s: %d as promised, %d wrong\n", HOST_HAS_ORDINALS ? " and ordinals" : "",
         exports.passed, exports.failed);

  CheckWithoutDriver(&api, &behaviour);

  CloseLibrary(lib);
  printf("%d passed, %d failed\n", behaviour.passed, behaviour.failed);
  return exports.failed == 0 && behaviour.failed == 0 ? 0 : 1;
}
