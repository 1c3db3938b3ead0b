#!/usr/bin/env bash
# libvaxto.so exports exactly the 16 functions and nothing else.
set -eu
lib=$1
expected="VAXTO_AD VAXTO_AD_Pro VAXTO_BulkRead VAXTO_CloseDevice VAXTO_DI VAXTO_DO VAXTO_Info
VAXTO_OpenDevice VAXTO_PollAD_Pro VAXTO_ResetUSB VAXTO_Read VAXTO_Read_Pro VAXTO_StopAD
VAXTO_StopAD_Pro VAXTO_inb VAXTO_outb"
want=$(echo $expected | tr ' ' '\n' | LC_ALL=C sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort)
if [ "$want" != "$got" ]; then
  echo "exported symbols differ from the 16 functions:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "libvaxto.so exports exactly the 16 functions"
