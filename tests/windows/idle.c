/* Sleeps until ended from outside (scripts/wine-e2e ends it with its wineserver). While it runs,
 * wine keeps the prefix's service processes up, and with them the simulated driver. */
#include <windows.h>

int main(void) {
  for (;;) Sleep(INFINITE);
}
