/* The two-flag handshake that keeps the timer tick and the application's drain out of the
 * ring at the same time. Both sides loop forever; `inRing` counts the processes touching the
 * ring, which must never exceed one. Flags are sequentially consistent, as in the library, so
 * plain interleaving is the right semantics.
 * Build with -DNO_SECOND_WAIT for the drain without its second wait: that must fail. */
bit callbackBusy = 0;
bit readerBusy = 0;
byte inRing = 0;

active proctype Tick() {
  do
  :: callbackBusy = 1;
     if
     :: readerBusy == 0 ->
        inRing++;
        assert(inRing == 1);
        inRing--
     :: else -> skip
     fi;
     callbackBusy = 0
  od
}

active proctype Drain() {
  do
  :: (callbackBusy == 0);  /* wait for a running tick */
     readerBusy = 1;
#ifndef NO_SECOND_WAIT
     (callbackBusy == 0);  /* a tick that started before readerBusy rose ends first */
#endif
     inRing++;
     assert(inRing == 1);
     inRing--;
     readerBusy = 0
  od
}
