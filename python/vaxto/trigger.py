"""Segments cut out of a sample stream around edges of the signal, evaluated with numpy.

The rules are those of the vaxto tool's --trigger (the two are checked against one table of
recorded streams, tests/trigger_vectors.txt):

- An edge is the signal rising (falling) through `level` in ADC counts, with hysteresis H: a
  rising crossing counts only after the signal has been at or below level - H, and below the
  level, since the trigger armed (falling: at or above level + H, and above the level). With
  H = 0 that is the plain edge: below the level, then at or above it.
- A segment holds `pre` samples before the crossing and `post` from it on; its sample at index
  `pre` is the first one at or beyond the level.
- The trigger arms once `pre` samples have been seen, and again once `pre` further samples
  have passed after each segment, so every segment is whole and none overlap.
- `timeout` counts samples from each arming; when that many pass without a crossing the trigger
  gives up (segments already finished stay finished).
"""

import numpy as np

FULL_SCALE = 65535
DEFAULT_HYSTERESIS = 655  # 1 % of full scale
EDGES = ("rising", "falling")

_FILLING, _ARMED, _PRIMED, _RECORDING, _DONE, _TIMED_OUT = range(6)
_CHUNK = 65536  # samples compared at once while searching


def _first(window, below, value):
    """Index of the first sample of `window` at or below (at or above) `value`, or None."""
    for at in range(0, len(window), _CHUNK):
        piece = window[at : at + _CHUNK]
        hits = piece <= value if below else piece >= value
        j = int(hits.argmax())
        if hits[j]:
            return at + j
    return None


def trigger_problem(edge, level, hysteresis, post):
    """Why these settings cannot work, or None."""
    if edge not in EDGES:
        return "edge must be 'rising' or 'falling', not %r" % (edge,)
    if not 0 <= level <= FULL_SCALE:
        return "level must be 0-65535, got %d" % level
    if not 0 <= hysteresis <= FULL_SCALE:
        return "hysteresis must be 0-65535, got %d" % hysteresis
    if post < 1:
        return "post must be at least 1 (the crossing itself)"
    away = max(hysteresis, 1)
    prime = level - away if edge == "rising" else level + away
    if not 0 <= prime <= FULL_SCALE:
        return (
            "a %s edge through %d with hysteresis %d can never happen: the signal would have to "
            "go to %d first" % (edge, level, hysteresis, prime)
        )
    return None


class SegmentTrigger:
    """Feed it consecutive blocks of the stream; it returns the segments they finish.

    feed(block) takes a 1-D integer array (the next samples of the stream) and returns a list
    of (start, samples): each finished segment's stream position and its pre + post samples as
    uint16. `done` is true once `segments` segments finished, `timed_out` once it gave up;
    after either, feed ignores what it is given. Only the last `pre` samples and the segment
    being recorded are kept.
    """

    def __init__(self, edge, level, hysteresis=DEFAULT_HYSTERESIS, pre=0, post=1, segments=1,
                 timeout=0):
        problem = trigger_problem(edge, level, hysteresis, post)
        if problem:
            raise ValueError(problem)
        if pre < 0 or segments < 1 or timeout < 0:
            raise ValueError("pre and timeout must be >= 0 and segments >= 1")
        self.edge = edge
        self.level = int(level)
        self.hysteresis = int(hysteresis)
        self.pre = int(pre)
        self.post = int(post)
        self.segments = int(segments)
        self.timeout = int(timeout)
        self._rising = edge == "rising"
        away = max(self.hysteresis, 1)
        self._prime = self.level - away if self._rising else self.level + away
        self.position = 0  # stream position of the next sample fed
        self.starts = []  # stream positions of the finished segments
        self._state = _FILLING
        self._to_fill = self.pre
        self._deadline = 0
        self._history = np.zeros(0, np.uint16)  # the last samples before the current block
        self._parts = []
        self._start = 0
        self._to_record = 0
        if self.pre == 0:
            self._arm(0)

    @property
    def done(self):
        return self._state == _DONE

    @property
    def timed_out(self):
        return self._state == _TIMED_OUT

    @property
    def finished(self):
        return self._state in (_DONE, _TIMED_OUT)

    def _arm(self, position):
        self._state = _ARMED
        self._deadline = position + self.timeout

    def _cross(self, block, at, kept_from, position):
        self._start = position + at - self.pre
        in_block = min(self.pre, at - kept_from)
        from_history = self.pre - in_block
        self._parts = []
        if from_history:
            self._parts.append(self._history[len(self._history) - from_history :])
        if in_block:
            self._parts.append(np.array(block[at - in_block : at], np.uint16))
        self._state = _RECORDING
        self._to_record = self.post

    def feed(self, block):
        block = np.asarray(block)
        if block.ndim != 1:
            raise ValueError("feed needs a 1-D array")
        finished = []
        n = len(block)
        position = self.position
        i = 0
        kept_from = 0  # samples before this index ended a segment: not history
        while i < n:
            state = self._state
            if state == _FILLING:
                k = min(self._to_fill, n - i)
                i += k
                self._to_fill -= k
                if self._to_fill == 0:
                    self._arm(position + i)
            elif state in (_ARMED, _PRIMED):
                limit = n if not self.timeout else min(n, self._deadline - position)
                window = block[i:limit]
                if state == _ARMED:
                    j = _first(window, self._rising, self._prime)
                    if j is not None:
                        self._state = _PRIMED
                        i += j + 1
                        continue
                else:
                    j = _first(window, not self._rising, self.level)
                    if j is not None:
                        self._cross(block, i + j, kept_from, position)
                        i += j
                        continue
                i = limit
                if self.timeout and position + i >= self._deadline:
                    self._state = _TIMED_OUT
                    i = n
            elif state == _RECORDING:
                k = min(self._to_record, n - i)
                self._parts.append(np.array(block[i : i + k], np.uint16))
                i += k
                self._to_record -= k
                if self._to_record == 0:
                    finished.append((self._start, np.concatenate(self._parts)))
                    self.starts.append(self._start)
                    self._parts = []
                    self._history = np.zeros(0, np.uint16)
                    kept_from = i
                    if len(self.starts) >= self.segments:
                        self._state = _DONE
                    else:
                        self._state = _FILLING
                        self._to_fill = self.pre
                        if self.pre == 0:
                            self._arm(position + i)
            else:
                i = n
        if self.pre and self._state in (_FILLING, _ARMED, _PRIMED):
            tail = np.array(block[max(kept_from, n - self.pre) :], np.uint16)
            self._history = np.concatenate((self._history, tail))[-self.pre :]
        self.position += n
        return finished
