// Arbitrary driver replies against every exported function. The device "\\.\VAXTODevice90"
// answers each request from the fuzz input: a failure, an empty reply, bytes of the input, a
// long made-up reply, or a reported size beyond the bytes written. Every result must stay in
// its documented range, no byte may land outside the caller's buffers, and the captures must
// hand out exactly the bytes the driver gave, in order, split into samples.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <span>
#include <vector>

#include "acquisition/state.h"
#include "api/vaxto.h"
#include "device/port_map.h"
#include "fuzz/fuzz_support.h"
#include "platform/posix/standin.h"

namespace vaxto::fuzz {
namespace {

constexpr int kInstance = 90;
constexpr int kUnknown = -1;  // a reply byte the driver reported but never wrote

// One request as the driver answered it.
struct Answer {
  DWORD code = 0;
  bool ok = false;
  uint32_t asked = 0;  // bulk: the count in the request block
  // What the library may copy: `size` bytes, of which the first known.size() were written and
  // the rest are kUnknown.
  uint32_t size = 0;
  std::vector<uint8_t> known;
  VAXTO_FUZZ_UNTRACED int Byte(size_t i) const { return i < known.size() ? known[i] : kUnknown; }
};

// A long reply made up without costing the input: bytes that vary (byte k of the stream is
// k * 151 mod 256), so that misplaced ones show. Copied from a table of the pattern.
void MakeUp(uint8_t *reply, uint32_t count, uint8_t *state) {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> made(256 + 65536);
    for (size_t k = 0; k < made.size(); ++k) made[k] = static_cast<uint8_t>(k * 151u);
    return made;
  }();
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < 65536 ? count - done : 65536;
    memcpy(reply + done, pattern.data() + *state, n);
    *state = static_cast<uint8_t>(*state + n);
    done += n;
  }
}

class ReplyDriver : public standin::Driver {
 public:
  void Begin(FuzzedDataProvider *input) {
    input_ = input;
    used_ = 0;
  }
  void End() { input_ = nullptr; }
  // Answers since the last call, oldest first. They hold until the driver answers again: their
  // slots, and the slots' byte storage, are reused rather than allocated for every request.
  std::span<const Answer> Take() {
    std::span<const Answer> taken(log_.data(), used_);
    used_ = 0;
    return taken;
  }

  bool Control(DWORD code, const void *in, DWORD in_size, void *out, DWORD out_size,
               DWORD *returned) override {
    Answer &answer = NextAnswer(code);
    if (code == kIoctlBulkRead && in_size >= 4) {
      const auto *block = static_cast<const uint8_t *>(in);
      answer.asked = block[0] | (block[1] << 8) | (block[2] << 16) | (uint32_t{block[3]} << 24);
    }
    // Once the input is used up the device stops answering, as a removed one does.
    if (input_ == nullptr || input_->remaining_bytes() == 0) return false;
    auto *reply = static_cast<uint8_t *>(out);
    uint32_t written = 0;
    uint64_t reported = 0;
    switch (input_->ConsumeIntegral<uint8_t>() & 7) {
      case 0:  // failed request
        return false;
      case 1:  // success without data
        break;
      case 2:
      case 3: {  // bytes from the input
        const auto data =
            input_->ConsumeBytes<uint8_t>(input_->ConsumeIntegralInRange<uint32_t>(0, out_size));
        if (!data.empty()) memcpy(reply, data.data(), data.size());
        written = static_cast<uint32_t>(data.size());
        reported = written;
        break;
      }
      case 4:
      case 5: {  // a long reply that costs the input little
        written = input_->ConsumeIntegralInRange<uint32_t>(0, out_size);
        MakeUp(reply, written, &made_up_);
        reported = written;
        break;
      }
      default: {  // more reported than written, possibly far beyond the capacity offered
        const auto data =
            input_->ConsumeBytes<uint8_t>(input_->ConsumeIntegralInRange<uint32_t>(0, 8));
        written = static_cast<uint32_t>(data.size() < out_size ? data.size() : out_size);
        if (written > 0) memcpy(reply, data.data(), written);
        reported = written + input_->ConsumeIntegral<uint32_t>();
        break;
      }
    }
    *returned = static_cast<DWORD>(reported > 0xFFFFFFFFu ? 0xFFFFFFFFu : reported);
    // The platform never reports more than the capacity offered.
    const uint32_t visible = reported < out_size ? static_cast<uint32_t>(reported) : out_size;
    answer.ok = true;
    answer.size = visible;
    answer.known.assign(reply, reply + (written < visible ? written : visible));
    return true;
  }

 private:
  Answer &NextAnswer(DWORD code) {
    if (used_ == log_.size()) log_.emplace_back();
    Answer &answer = log_[used_++];
    answer.code = code;
    answer.ok = false;
    answer.asked = 0;
    answer.size = 0;
    answer.known.clear();
    return answer;
  }

  FuzzedDataProvider *input_ = nullptr;
  std::vector<Answer> log_;
  size_t used_ = 0;
  uint8_t made_up_ = 0;
};

// Bytes the driver has handed out during a capture and the library has not yet delivered.
class PendingStream {
 public:
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }
  VAXTO_FUZZ_UNTRACED void Append(std::span<const Answer> answers) {
    for (const Answer &a : answers) {
      if (a.code != kIoctlBulkRead || !a.ok) continue;
      const size_t at = bytes_.size();
      bytes_.resize(at + a.size);
      for (size_t i = 0; i < a.size; ++i) bytes_[at + i] = static_cast<int16_t>(a.Byte(i));
    }
  }
  // The library reused the area that held them: their number stands, their values do not.
  VAXTO_FUZZ_UNTRACED void Forget() {
    for (size_t i = head_; i < bytes_.size(); ++i) bytes_[i] = kUnknown;
  }
  size_t size() const { return bytes_.size() - head_; }
  VAXTO_FUZZ_UNTRACED int At(size_t i) const { return bytes_[head_ + i]; }
  // The library delivered `count` samples: they must be the next byte pairs, low byte first.
  VAXTO_FUZZ_UNTRACED void Delivered(const int *samples, int count) {
    VAXTO_REQUIRE(2 * static_cast<size_t>(count) <= size(), "%d samples from %zu bytes", count,
                  size());
    for (int i = 0; i < count; ++i) {
      VAXTO_REQUIRE(samples[i] >= 0 && samples[i] <= 65535, "sample %d is %d", i, samples[i]);
      const int low = At(2 * i), high = At(2 * i + 1);
      if (low != kUnknown) {
        VAXTO_REQUIRE((samples[i] & 0xFF) == low, "sample %d low byte %d, driver sent %d", i,
                      samples[i] & 0xFF, low);
      }
      if (high != kUnknown) {
        VAXTO_REQUIRE((samples[i] >> 8) == high, "sample %d high byte %d, driver sent %d", i,
                      samples[i] >> 8, high);
      }
    }
    head_ += 2 * static_cast<size_t>(count);
    if (head_ > (1u << 22)) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<int16_t> bytes_;
  size_t head_ = 0;
};

struct Harness {
  std::shared_ptr<ReplyDriver> driver = std::make_shared<ReplyDriver>();
  std::vector<int> timer_samples = std::vector<int>(VAXTO_READ_MAX_SAMPLES);
  std::vector<int> polled_samples = std::vector<int>(VAXTO_READ_PRO_MAX_SAMPLES);
  std::vector<uint8_t> bulk = std::vector<uint8_t>(VAXTO_BULK_MAX_BYTES + 64);
  PendingStream ring;    // timer capture: bytes the ticks put in the ring
  PendingStream polled;  // polled capture: bytes of the current read plus the carry
};

Harness *TheHarness() {
  static Harness *harness = [] {
    auto *made = new Harness;
    standin::RegisterDevice("VAXTODevice" + std::to_string(kInstance), made->driver);
    return made;
  }();
  return harness;
}

// The one answer a single-request call got.
const Answer &Only(std::span<const Answer> answers) {
  VAXTO_REQUIRE(answers.size() == 1, "%zu requests for one port command", answers.size());
  return answers[0];
}

void CheckIdentity(Harness &h, HANDLE device) {
  char text[kInfoBuffer];
  memset(text, kCanary, sizeof(text));
  const int result = VAXTO_Info(device, text);
  CheckInfo(result, text);
  const auto answers = h.driver->Take();
  VAXTO_REQUIRE(!answers.empty() && answers.size() <= 2, "%zu string queries", answers.size());
  if (!answers[0].ok) {
    VAXTO_REQUIRE(result == -1 && answers.size() == 1, "first query failed, result %d", result);
    for (char c : text) VAXTO_REQUIRE(static_cast<uint8_t>(c) == kCanary, "text was written");
  } else {
    VAXTO_REQUIRE(answers.size() == 2, "second string not queried");
    VAXTO_REQUIRE(result == (answers[1].ok ? 0 : -1), "result %d", result);
  }
}

void CheckPorts(Harness &h, HANDLE device, FuzzedDataProvider &in) {
  const int port = in.ConsumeIntegral<int>();
  const int value = in.ConsumeIntegral<int>();
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      const int result = VAXTO_inb(device, port);
      const Answer &a = Only(h.driver->Take());
      VAXTO_REQUIRE(result >= -1 && result <= 255, "inb %d", result);
      VAXTO_REQUIRE((result == -1) == !a.ok, "inb %d for ok=%d", result, a.ok);
      // A reply without its byte reads as zero, never as a byte the device did not send.
      if (a.ok && a.Byte(0) != kUnknown) VAXTO_REQUIRE(result == a.Byte(0), "inb %d", result);
      if (a.ok && a.size == 0) VAXTO_REQUIRE(result == 0, "inb %d of nothing", result);
      break;
    }
    case 1: {
      const int result = VAXTO_DI(device);
      const Answer &a = Only(h.driver->Take());
      VAXTO_REQUIRE(result >= 0 && result <= 65535, "DI %d", result);
      if (!a.ok) VAXTO_REQUIRE(result == 65535, "failed DI gave %d", result);
      if (a.ok && a.Byte(0) != kUnknown && a.Byte(1) != kUnknown) {
        VAXTO_REQUIRE(result == a.Byte(0) + 256 * a.Byte(1), "DI %d", result);
      }
      if (a.ok && a.size == 0) VAXTO_REQUIRE(result == 0, "DI %d of nothing", result);
      break;
    }
    case 2:
    case 3:
    case 4: {
      const int result = value % 3 == 0   ? VAXTO_outb(device, port, value)
                         : value % 3 == 1 ? VAXTO_DO(device, value)
                                          : VAXTO_ResetUSB(device);
      const Answer &a = Only(h.driver->Take());
      VAXTO_REQUIRE(result == (a.ok ? 0 : -1), "write gave %d for ok=%d", result, a.ok);
      break;
    }
  }
}

// The bulk read's buffer holds the reply's known bytes and nothing past the reply.
VAXTO_FUZZ_UNTRACED void CheckBulkBytes(const std::vector<uint8_t> &bulk, const Answer &a,
                                        int result) {
  for (int i = 0; i < result; ++i) {
    if (a.Byte(i) != kUnknown) VAXTO_REQUIRE(bulk[i] == a.Byte(i), "bulk byte %d", i);
  }
  const size_t written = FirstNotEqual(bulk.data(), result < 0 ? 0 : result, bulk.size(), kCanary);
  VAXTO_REQUIRE(written == bulk.size(), "bulk wrote byte %zu beyond its reply of %d", written,
                result);
}

void CheckBulkRead(Harness &h, HANDLE device, FuzzedDataProvider &in) {
  const int length = in.ConsumeIntegral<int>();
  memset(h.bulk.data(), kCanary, h.bulk.size());
  const int result = VAXTO_BulkRead(device, h.bulk.data(), length);
  const Answer &a = Only(h.driver->Take());
  VAXTO_REQUIRE(a.asked == (static_cast<uint32_t>(length) & 0xFFFFu), "asked %u for %d", a.asked,
                length);
  VAXTO_REQUIRE(result >= -1 && result <= VAXTO_BULK_MAX_BYTES, "bulk %d", result);
  VAXTO_REQUIRE((result == -1) == !a.ok, "bulk %d for ok=%d", result, a.ok);
  if (a.ok) VAXTO_REQUIRE(static_cast<uint32_t>(result) == a.size, "bulk %d", result);
  CheckBulkBytes(h.bulk, a, result);
}

struct SetUp {
  int values[7];
};

SetUp ConsumeSetUp(FuzzedDataProvider &in) {
  SetUp s;
  for (int &v : s.values) v = in.ConsumeIntegral<int>();
  return s;
}

// Polled capture with one carry home for the whole capture, as the library requires.
void CheckPolledCapture(Harness &h, HANDLE device, FuzzedDataProvider &in) {
  const bool caller_carry = in.ConsumeBool();
  const SetUp s = ConsumeSetUp(in);
  const int start = VAXTO_AD_Pro(device, s.values[0], s.values[1], s.values[2], s.values[3],
                                 s.values[4], s.values[5], s.values[6]);
  VAXTO_REQUIRE(start == 0 || start == -1, "AD_Pro %d", start);
  h.driver->Take();
  h.polled.Clear();
  // A successful set-up empties the ring; a failed one leaves the timer's bytes counted.
  if (start == 0) h.ring.Clear();
  PollCarry carry = {0, in.ConsumeIntegral<int>()};
  const int reads = in.ConsumeIntegralInRange<int>(1, 8);
  for (int r = 0; r < reads; ++r) {
    const int n = caller_carry ? VAXTO_PollAD_Pro(device, &carry, h.polled_samples.data())
                               : VAXTO_Read_Pro(device, h.polled_samples.data());
    const auto answers = h.driver->Take();
    bool transferred = false;
    for (const Answer &a : answers) transferred |= a.code == kIoctlBulkRead;
    VAXTO_REQUIRE(n >= -1 && n <= PolledBound(g_acquisition.transferSize), "polled read %d", n);
    VAXTO_REQUIRE(n != -1 || !transferred, "a read that reported -1 transferred data");
    if (!transferred) {
      VAXTO_REQUIRE(n <= 0, "%d samples without a transfer", n);
      continue;
    }
    // Polled reads collect in the ring's area from its start.
    h.ring.Forget();
    h.polled.Append(answers);
    h.polled.Delivered(h.polled_samples.data(), n);
    // Every whole sample is handed out; an odd byte waits in the carry.
    VAXTO_REQUIRE(h.polled.size() <= 1, "%zu bytes kept back", h.polled.size());
    if (caller_carry) {
      VAXTO_REQUIRE(carry.pending == static_cast<int>(h.polled.size()), "pending %d for %zu",
                    carry.pending, h.polled.size());
      if (carry.pending) {
        VAXTO_REQUIRE(carry.value >= 0 && carry.value <= 255, "carried %d", carry.value);
        if (h.polled.At(0) != kUnknown) VAXTO_REQUIRE(carry.value == h.polled.At(0), "carry");
      }
    }
  }
  VAXTO_REQUIRE(VAXTO_StopAD_Pro(device) == 0, "StopAD_Pro");
  h.driver->Take();
}

// One timer read: the count is every whole sample held (at most 524288), or -1 once the ring
// has overflowed.
void CheckTimerRead(Harness &h, HANDLE device) {
  const size_t held = h.ring.size();
  const int n = VAXTO_Read(device, h.timer_samples.data());
  h.driver->Take();
  VAXTO_REQUIRE(n >= -1 && n <= VAXTO_READ_MAX_SAMPLES, "timer read %d", n);
  if (held > static_cast<size_t>(kRingOverflowMark)) {
    VAXTO_REQUIRE(n == -1, "%d samples from an overflowed ring of %zu bytes", n, held);
    return;
  }
  if (n < 0) return;
  const size_t whole = held / 2 < VAXTO_READ_MAX_SAMPLES ? held / 2 : VAXTO_READ_MAX_SAMPLES;
  VAXTO_REQUIRE(static_cast<size_t>(n) == whole, "read %d of %zu held bytes", n, held);
  h.ring.Delivered(h.timer_samples.data(), n);
}

void CheckTimerCapture(Harness &h, HANDLE device, FuzzedDataProvider &in) {
  const SetUp s = ConsumeSetUp(in);
  const int start = VAXTO_AD(device, s.values[0], s.values[1], s.values[2], s.values[3],
                             s.values[4], s.values[5], s.values[6]);
  VAXTO_REQUIRE(start == 0 || start == -1, "AD %d", start);
  VAXTO_REQUIRE(standin::LiveTimerCount() == (start == 0 ? 1 : 0), "%d timers",
                standin::LiveTimerCount());
  h.driver->Take();
  if (start == 0) h.ring.Clear();  // a failed start leaves the ring as it was
  const int rounds = in.ConsumeIntegralInRange<int>(1, 6);
  for (int r = 0; r < rounds; ++r) {
    const int ticks = in.ConsumeIntegralInRange<int>(0, 40);
    const int ran = standin::RunTimerTicks(ticks);
    VAXTO_REQUIRE(ran == (start == 0 ? ticks : 0), "%d of %d ticks ran", ran, ticks);
    h.ring.Append(h.driver->Take());
    CheckTimerRead(h, device);
  }
  VAXTO_REQUIRE(VAXTO_StopAD(device) == 0, "StopAD");
  VAXTO_REQUIRE(standin::LiveTimerCount() == 0, "timer left after stop");
  h.driver->Take();
  VAXTO_REQUIRE(standin::RunTimerTicks(1) == 0, "a tick after the stop");
  // The drain after the stop still hands out what the ring holds.
  for (int i = 0; i < 4 && in.remaining_bytes() > 0; ++i) CheckTimerRead(h, device);
}

}  // namespace
}  // namespace vaxto::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vaxto::fuzz::QuietStdout();
  vaxto::fuzz::UseManualTime();
  vaxto::fuzz::TheHarness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vaxto::fuzz;
  Harness &h = *TheHarness();
  ResetLibrary();
  h.ring.Clear();
  h.polled.Clear();
  FuzzedDataProvider in(data, size);
  h.driver->Begin(&in);
  HANDLE device = VAXTO_OpenDevice(kInstance);
  VAXTO_REQUIRE(device != INVALID_HANDLE_VALUE, "the scripted device did not open");
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        CheckIdentity(h, device);
        break;
      case 1:
        CheckPorts(h, device, in);
        break;
      case 2:
        CheckBulkRead(h, device, in);
        break;
      case 3:
        CheckPolledCapture(h, device, in);
        break;
      case 4:
        CheckTimerCapture(h, device, in);
        break;
    }
  }
  h.driver->End();
  VAXTO_StopAD(device);
  VAXTO_StopAD_Pro(device);
  VAXTO_REQUIRE(VAXTO_CloseDevice(device) == 0, "close");
  h.driver->Take();
  return 0;
}
