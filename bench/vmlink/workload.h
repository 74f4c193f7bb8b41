// The work every channel of the vmlink benchmark does, word for word the
// same: a sender that hands over messages from its own buffer and a receiver
// that checks each one where the channel delivers it. Only the Endpoint
// differs between channels.
//
// Every message starts with a 16-byte head (kind, length, sequence number)
// and ends with its sequence number again, so that the receiver sees that the
// whole message arrived in order. One data message in kSampleEvery carries a
// body made from its sequence number, every byte of which the receiver
// checks: a block that arrives stale, shifted or mixed with another shows.
// Control messages are 64 bytes.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vmbench {

inline uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

enum Kind : uint32_t { kStart = 1, kData, kEnd, kAck, kPing, kPong, kQuit };

// The head, then five 64-bit fields that the stage profile fills
// (time stamps and durations in ns), then the trailer.
struct Control {
  uint32_t kind;
  uint32_t len;  // kStart: the length of the data messages; kPing: 1 when stamped
  uint64_t seq;
  uint64_t stamp[5];
  uint64_t trailer;
};
static_assert(sizeof(Control) == 64, "a control message is 64 bytes");
constexpr size_t kControlLen = sizeof(Control);
constexpr size_t kHeadLen = 16;
constexpr uint64_t kSampleEvery = 16;

// One side of an established channel.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Hands over the len bytes at msg (the caller's own buffer): false on failure.
  virtual bool send(const void *msg, size_t len) = 0;
  // The next message, which must be len bytes long, readable until
  // release(); null on failure.
  virtual const char *receive(size_t len) = 0;
  virtual void release() = 0;
};

inline void stamp(char *msg, size_t len, Kind kind, uint64_t seq, uint32_t head_len = 0) {
  uint32_t k = kind;
  memcpy(msg, &k, 4);
  memcpy(msg + 4, &head_len, 4);
  memcpy(msg + 8, &seq, 8);
  memcpy(msg + len - 8, &seq, 8);
}

inline Control read_control(const char *msg) {
  Control c;
  memcpy(&c, msg, sizeof(c));
  return c;
}

// True when msg (len bytes) is a whole message of that kind and sequence.
inline bool intact(const char *msg, size_t len, Kind kind, uint64_t seq) {
  uint32_t k;
  uint64_t s, t;
  memcpy(&k, msg, 4);
  memcpy(&s, msg + 8, 8);
  memcpy(&t, msg + len - 8, 8);
  return k == kind && s == seq && t == seq;
}

// Whether data message `seq` is one whose every byte is checked.
inline bool sampled(uint64_t seq) { return seq % kSampleEvery == 1; }

// Word j of the body (between the head and the trailer) of message seq.
inline uint64_t body_word(uint64_t seq, size_t j) {
  return seq * 0x9E3779B97F4A7C15ull + (uint64_t(j) + 1) * 0xBF58476D1CE4E5B9ull;
}

inline void fill_body(char *msg, size_t len, uint64_t seq) {
  char *body = msg + kHeadLen;
  size_t n = len - kHeadLen - 8;
  for (size_t at = 0, j = 0; at < n; at += 8, ++j) {
    uint64_t w = body_word(seq, j);
    memcpy(body + at, &w, std::min<size_t>(8, n - at));
  }
}

inline bool body_intact(const char *msg, size_t len, uint64_t seq) {
  const char *body = msg + kHeadLen;
  size_t n = len - kHeadLen - 8;
  for (size_t at = 0, j = 0; at < n; at += 8, ++j) {
    uint64_t w = body_word(seq, j);
    if (memcmp(body + at, &w, std::min<size_t>(8, n - at)) != 0) return false;
  }
  return true;
}

// The receiving side: answers the sender until it says quit. False when the
// channel failed or a message came broken.
inline bool serve(Endpoint &e) {
  for (;;) {
    const char *m = e.receive(kControlLen);
    if (!m) return false;
    Control c = read_control(m);
    if (c.trailer != c.seq) return false;
    if (c.kind == kPing) {
      // Answered before the ping is given back: the reply is what the
      // sender waits for.
      c.kind = kPong;
      bool ok = e.send(&c, kControlLen);
      e.release();
      if (!ok) return false;
      continue;
    }
    e.release();
    if (c.kind == kQuit) {
      Control bye = c;
      return e.send(&bye, kControlLen);
    }
    if (c.kind != kStart || c.len < kControlLen) return false;
    size_t len = c.len;
    uint64_t count = 0;
    for (;;) {
      const char *d = e.receive(len);
      if (!d) return false;
      if (intact(d, len, kData, count + 1)) {
        if (sampled(count + 1) && !body_intact(d, len, count + 1)) {
          e.release();
          return false;
        }
        ++count;
        e.release();
        continue;
      }
      bool end = intact(d, len, kEnd, count + 1);
      e.release();
      if (!end) return false;
      Control ack{};
      stamp(reinterpret_cast<char *>(&ack), kControlLen, kAck, count);
      if (!e.send(&ack, kControlLen)) return false;
      break;
    }
  }
}

struct Throughput {
  uint64_t messages = 0;
  double seconds = 0;
};

// Sends messages of len bytes for `seconds` (or `most` messages, if fewer),
// then an end message, and waits for the receiver's count: the time runs
// from the first send to that answer.
inline bool measure_throughput(Endpoint &e, size_t len, double seconds, Throughput *out,
                               uint64_t most = UINT64_MAX) {
  std::vector<char> msg(len);
  for (size_t i = 0; i < len; ++i) msg[i] = char(i * 7 + 1);
  Control start{};
  stamp(reinterpret_cast<char *>(&start), kControlLen, kStart, 0, uint32_t(len));
  if (!e.send(&start, kControlLen)) return false;
  uint64_t t0 = now_ns(), limit = uint64_t(seconds * 1e9), k = 0;
  do {
    ++k;
    if (sampled(k)) fill_body(msg.data(), len, k);
    stamp(msg.data(), len, kData, k);
    if (!e.send(msg.data(), len)) return false;
  } while (k < most && now_ns() - t0 < limit);
  stamp(msg.data(), len, kEnd, k + 1);
  if (!e.send(msg.data(), len)) return false;
  const char *a = e.receive(kControlLen);
  if (!a) return false;
  bool counted = intact(a, kControlLen, kAck, k);
  e.release();
  out->messages = k;
  out->seconds = double(now_ns() - t0) / 1e9;
  return counted;
}

// 64-byte round trips for `seconds`, and at least `least` of them (after a
// few unmeasured ones): each round trip's time in microseconds.
inline bool measure_round_trips(Endpoint &e, double seconds, size_t least, std::vector<double> *us) {
  const int kWarmUp = 20;
  const size_t kMostSamples = 2000000;
  uint64_t limit = uint64_t(seconds * 1e9), t_end = 0;
  size_t counted = 0;
  for (uint64_t seq = 1;; ++seq) {
    Control ping{};
    stamp(reinterpret_cast<char *>(&ping), kControlLen, kPing, seq);
    uint64_t t = now_ns();
    if (!e.send(&ping, kControlLen)) return false;
    const char *m = e.receive(kControlLen);
    if (!m) return false;
    bool ok = intact(m, kControlLen, kPong, seq);
    e.release();
    uint64_t done = now_ns();
    if (!ok) return false;
    if (seq == kWarmUp) t_end = done + limit;
    if (seq > uint64_t(kWarmUp)) {
      us->push_back(double(done - t) / 1e3);
      ++counted;
      if ((done >= t_end && counted >= least) || us->size() >= kMostSamples) return true;
    }
  }
}

// The q-quantile (0..1) of a sample; 0 for none.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

}  // namespace vmbench
