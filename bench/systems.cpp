// systems.cpp - the compared timer facilities behind TimerSystem.
#include "bench/systems.h"

#include <malloc.h>
#include <uv.h>

#include <cstdlib>
#include <map>
#include <random>

#include "bench/slots.h"
#include "korvan/client.h"
#include "platform/emu/host.h"

namespace korvan::bench {

// Drives several timer facilities through the same calls, so that a benchmark can open one,
// schedule and delete timers, make them due, drain them and close it without knowing which it has.
// KORVAN counts messages that reach a window procedure and libuv counts callbacks, while the map
// and the heap deliver inside their own Drain loops. Time moves differently too: the emulated host
// and the two containers step a virtual clock, whereas libuv's timers are started again with no
// delay. KORVAN's ids are its own handles; the other classes here take theirs from a Slots object
// and use them as array indexes.
const char* PeriodsName(Periods p) { return p == Periods::Uniform ? "uniform" : "equal"; }

std::vector<std::uint16_t> MakePeriods(Periods kind, std::size_t n, std::uint32_t seed,
                                       std::uint16_t lo) {
  // Filled with the equal period from the start, so the Equal case returns without using seed or
  // lo.
  std::vector<std::uint16_t> out(n, kEqualPeriod);
  if (kind == Periods::Equal) return out;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<unsigned> dist(lo, 65535);
  for (auto& p : out) p = static_cast<std::uint16_t>(dist(rng));
  return out;
}

// Counts what malloc has handed out, its own chunk overhead included. Blocks obtained by mmap are
// reported in another field of mallinfo2 and do not show here.
std::size_t MallocBytesInUse() { return mallinfo2().uordblks; }

namespace {

// What a scheduled message carries, for the baselines that store it.
struct Payload {
  std::uint16_t hwnd;
  std::uint16_t message;
  std::uint16_t wParam;
  std::uint16_t period;
  std::int32_t lParam;
  std::uint32_t id;
};

// --- KORVAN on the emulated host ------------------------------------------------

constexpr UINT kMessage = 0x0400;

// Bound by ordinal here, or, `byName`, through the import library as a
// client links it (ScheduleMessage and DeleteScheduledMessage by name).
class Korvan final : public TimerSystem {
 public:
  explicit Korvan(bool byName = false) : byName_(byName) {}
  ~Korvan() override { Close(); }
  const char* Name() const override { return byName_ ? "korvan-import" : "korvan"; }

  // The capacity is ignored, since the module's own heap sets the limit. The old module is
  // released first, while the host that loaded it has not yet been reset.
  bool Open(std::size_t) override {
    Close();
    host::Options options;
    options.resolution =
        0;  // interval 0 fires at the same instant: a backlog drains in one RunPending
    host::Reset(options);
    // The import library's first call after the Reset loads the module and
    // binds it; the reference taken below is a second one, for the heap's
    // figures, and both go in Close().
    if (byName_) ::InScheduledMessage();
    hModule_ = host::LoadModule("KORVAN");
    if (hModule_ == 0) {
      error_ = "cannot load KORVAN: " + host::LastError();
      return false;
    }
    KORVANCLIENT client;
    BindKorvanClient(hModule_, &client, nullptr);
    pSchedule_ = client.lpfnScheduleMessage;
    pDelete_ = client.lpfnDeleteScheduledMessage;
    if (!pSchedule_ || !pDelete_) {
      error_ = "KORVAN lacks an export";
      Close();
      return false;
    }
    // The handler captures this, so the object must stay at one address while the window can
    // receive messages. It counts every message, whatever its number or parameters.
    hwnd_ = host::CreateWindow([this](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
      ++delivered_;
      return 0;
    });
    return true;
  }

  // Clearing hModule_ makes a second call harmless, which matters because both Open and the
  // destructor call this.
  void Close() override {
    if (hModule_ != 0) {
      host::FreeModule(hModule_);
      if (byName_) host::FreeModule(hModule_);
    }
    hModule_ = 0;
  }

  long Schedule(std::uint16_t period) override {
    HSCHEDULE h = byName_ ? ::ScheduleMessage(hwnd_, kMessage, 0, 0, period, 0)
                          : pSchedule_(hwnd_, kMessage, 0, 0, period, 0);
    // A zero handle means refusal and becomes -1, the interface's value for it.
    return h != 0 ? long{h} : -1;
  }

  bool Delete(long id) override {
    const auto h = static_cast<HSCHEDULE>(id);
    return (byName_ ? ::DeleteScheduledMessage(h) : pDelete_(h)) == TRUE;
  }

  // One millisecond more than the longest period: a timer set at time t with period 65535 is due
  // at t + 65535, and the clock then stands at t + 65536.
  void MakeDue() override { host::Busy(65536); }

  // Virtual time on to the one timer's firing, armed for the head.
  bool MakeHeadDue() override {
    // Relies on the module keeping a single host timer for its whole queue. With none armed, or
    // more than one, the head cannot be told and the answer is false.
    const std::vector<host::TimerInfo> timers = host::Timers();
    if (timers.size() != 1) return false;
    host::Busy(timers.front().nextFire - host::Now());
    return true;
  }

  std::size_t Drain() override {
    delivered_ = 0;
    host::RunPending();
    return delivered_;
  }

  // Compares the module's heap just after Open with the heap after the schedules, so start-up
  // allocations drop out. The division is by the number made, not n: if 1000 are asked for and 700
  // fit, the growth is shared among 700. A failed audit gives 0.
  double BytesPerTimer(std::size_t n) override {
    if (!Open(n)) return 0;
    const WORD wSeg = host::GetModuleDataSegment(hModule_);
    const host::HeapAudit before = host::AuditHeap(wSeg);
    std::size_t made = 0;
    for (; made < n; ++made) {
      if (Schedule(kEqualPeriod) < 0) break;
    }
    const host::HeapAudit after = host::AuditHeap(wSeg);
    Close();
    if (made == 0 || !after.ok) return 0;
    return static_cast<double>(after.bytesUsed - before.bytesUsed) / static_cast<double>(made);
  }

  std::string BytesNote() const override {
    return "the record in the local heap with the heap's per-block header and guard (AuditHeap); "
           "the "
           "emulated heap keeps its handle table outside the arena, not counted";
  }

  std::size_t Capacity() {
    if (!Open(0)) return 0;
    std::size_t n = 0;
    while (n < 0x10000 && Schedule(kEqualPeriod) >= 0) ++n;
    Close();
    return n;
  }

 private:
  bool byName_;
  host::HMODULE hModule_ = 0;
  PFNSCHEDULEMESSAGE pSchedule_ = nullptr;
  PFNDELETESCHEDULEDMESSAGE pDelete_ = nullptr;
  HWND hwnd_ = 0;
  std::size_t delivered_ = 0;
};

// --- libuv: an initialised loop that is only run by Drain() ------------------------

class Libuv final : public TimerSystem {
 public:
  ~Libuv() override { Close(); }
  const char* Name() const override { return "libuv"; }

  bool Open(std::size_t capacity) override {
    Close();
    if (uv_loop_init(&loop_) != 0) {
      error_ = "uv_loop_init failed";
      return false;
    }
    open_ = true;
    capacity_ = capacity;
    // libuv links these handles into the loop by address, so the array must neither move nor be
    // freed before they are closed. All are initialised here, which leaves Schedule with just a
    // start.
    timers_ = std::make_unique<uv_timer_t[]>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      uv_timer_init(&loop_, &timers_[i]);
      timers_[i].data = this;
    }
    slots_.Reset(capacity);
    return true;
  }

  void Close() override {
    if (!open_) return;
    // Every handle is closed, including those never started. The loop must then run so that the
    // closes complete; before that uv_loop_close would report the loop busy, and freeing the array
    // would leave the loop with dangling handles.
    for (std::size_t i = 0; i < capacity_; ++i)
      uv_close(reinterpret_cast<uv_handle_t*>(&timers_[i]), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    timers_.reset();
    open_ = false;
  }

  long Schedule(std::uint16_t period) override {
    long id = slots_.Take();
    if (id < 0) return -1;
    // The period is both first timeout and repeat, so libuv re-arms the timer itself and MakeDue
    // can read the period back. A repeat of 0 is one-shot in libuv, so a timer meant to fire again
    // needs a period of at least 1.
    uv_timer_start(&timers_[static_cast<std::size_t>(id)], &Libuv::OnTimer, period, period);
    return id;
  }

  bool Delete(long id) override {
    if (!slots_.Give(id)) return false;
    uv_timer_stop(&timers_[static_cast<std::size_t>(id)]);
    return true;
  }

  void MakeDue() override {
    // The loop follows real time, which cannot be pushed forward, so each live timer is restarted
    // with timeout 0. Starting overwrites the repeat, hence the old one is passed back in.
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_.Live(i))
        uv_timer_start(&timers_[i], &Libuv::OnTimer, 0, uv_timer_get_repeat(&timers_[i]));
    }
  }

  // The live timer of the shortest repeat, started again to be due at once:
  // the others, 1000 ms or more away, stay where they are.
  bool MakeHeadDue() override {
    // capacity_ stands for "none found yet". Among equal repeats the lowest slot wins.
    std::size_t head = capacity_;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_.Live(i) && (head == capacity_ || uv_timer_get_repeat(&timers_[i]) <
                                                      uv_timer_get_repeat(&timers_[head])))
        head = i;
    }
    if (head == capacity_) return false;
    uv_timer_start(&timers_[head], &Libuv::OnTimer, 0, uv_timer_get_repeat(&timers_[head]));
    return true;
  }

  std::size_t Turn() override {
    delivered_ = 0;
    uv_run(&loop_, UV_RUN_NOWAIT);
    return delivered_;
  }

  std::size_t Drain() override {
    delivered_ = 0;
    const std::size_t want = slots_.Count();
    // The guard bounds the turns, so a timer that does not fire cannot hang the run. Callbacks are
    // counted, not distinct timers.
    for (int guard = 0; guard < 1000 && delivered_ < want; ++guard) uv_run(&loop_, UV_RUN_NOWAIT);
    return delivered_;
  }

  double BytesPerTimer(std::size_t) override { return sizeof(uv_timer_t); }
  std::string BytesNote() const override {
    return "sizeof(uv_timer_t), the handle the client provides (libuv allocates nothing per timer; "
           "a "
           "client that mallocs each handle adds malloc's own 8 to 16 bytes)";
  }

 private:
  static void OnTimer(uv_timer_t* t) { ++static_cast<Libuv*>(t->data)->delivered_; }

  uv_loop_t loop_{};
  bool open_ = false;
  std::size_t capacity_ = 0;
  std::unique_ptr<uv_timer_t[]> timers_;
  Slots slots_;
  std::size_t delivered_ = 0;
};

// --- std::multimap keyed by due time ------------------------------------------------

class Multimap final : public TimerSystem {
 public:
  const char* Name() const override { return "multimap"; }

  bool Open(std::size_t capacity) override {
    map_.clear();
    // end() is a placeholder; Schedule overwrites an entry before Delete can use it.
    where_.assign(capacity, map_.end());
    slots_.Reset(capacity);
    now_ = 0;
    return true;
  }
  void Close() override { map_.clear(); }

  long Schedule(std::uint16_t period) override {
    long id = slots_.Take();
    if (id < 0) return -1;
    // The id travels with the message so that Drain can find the where_ entry of the node it
    // re-arms.
    Payload p{1, 0x0400, 0, period, 0, static_cast<std::uint32_t>(id)};
    where_[static_cast<std::size_t>(id)] = map_.emplace(now_ + period, p);  // behind equal keys
    return id;
  }

  bool Delete(long id) override {
    if (!slots_.Give(id)) return false;
    // Erasing by iterator needs no search among equal keys. The stored iterator stays valid while
    // other nodes come and go.
    map_.erase(where_[static_cast<std::size_t>(id)]);
    return true;
  }

  void MakeDue() override { now_ += 65536; }

  std::size_t Drain() override {
    std::size_t delivered = 0;
    // Each due node is taken out, re-keyed and put back without a new allocation; a key may be
    // changed only while the node is outside the map. At now_ = 65536 a period of 1000 moves to
    // 66536, past the loop's condition. Periods must be at least 1, since a key equal to now_
    // would be due again at once.
    while (!map_.empty() && map_.begin()->first <= now_) {
      auto node = map_.extract(map_.begin());
      // The volatile sink keeps the compiler from dropping the read of the message.
      sink_ = sink_ + node.mapped().message;
      ++delivered;
      node.key() = now_ + node.mapped().period;
      // Read before the move, which leaves the node handle empty.
      const std::uint32_t id = node.mapped().id;
      where_[id] = map_.insert(std::move(node));
    }
    return delivered;
  }

  double BytesPerTimer(std::size_t n) override {
    Open(n);
    // Taken after Open, so the where_ array is not in the difference; its share is added as the
    // size of one iterator. n must be above 0.
    const std::size_t before = MallocBytesInUse();
    for (std::size_t i = 0; i < n; ++i) Schedule(kEqualPeriod);
    const std::size_t after = MallocBytesInUse();
    Close();
    return static_cast<double>(after - before) / static_cast<double>(n) + sizeof(Map::iterator);
  }
  std::string BytesNote() const override {
    return "malloc bytes per tree node holding the message, plus the iterator kept to delete it";
  }

 private:
  using Map = std::multimap<std::uint64_t, Payload>;
  Map map_;
  std::vector<Map::iterator> where_;
  Slots slots_;
  std::uint64_t now_ = 0;
  volatile std::uint32_t sink_ = 0;
};

// --- Indexed binary min-heap on (due, sequence) ---------------------------------------

class IndexedHeap final : public TimerSystem {
 public:
  const char* Name() const override { return "heap"; }

  bool Open(std::size_t capacity) override {
    heap_.clear();
    // Reserved up front, so that pushes within the capacity never reallocate during a timed
    // schedule.
    heap_.reserve(capacity);
    pos_.assign(capacity, 0);
    payload_.assign(capacity, Payload{});
    slots_.Reset(capacity);
    now_ = 0;
    seq_ = 0;
    return true;
  }
  void Close() override { heap_.clear(); }

  long Schedule(std::uint16_t period) override {
    long id = slots_.Take();
    if (id < 0) return -1;
    const auto u = static_cast<std::uint32_t>(id);
    payload_[u] = Payload{1, 0x0400, 0, period, 0, u};
    heap_.push_back(Node{now_ + period, ++seq_, u});
    pos_[u] = static_cast<std::uint32_t>(heap_.size() - 1);
    SiftUp(heap_.size() - 1);
    return id;
  }

  bool Delete(long id) override {
    if (!slots_.Give(id)) return false;
    const std::size_t i = pos_[static_cast<std::size_t>(id)];
    const Node last = heap_.back();
    heap_.pop_back();
    // The last node fills the hole; if the deleted node was itself last, nothing remains to do.
    // The filler may come from another branch and so may have to rise: with dues 1, 10, 2, 11, 12,
    // 3, deleting index 3 puts 3 under 10, and it moves up to index 1. Otherwise it can only sink.
    if (i < heap_.size()) {
      heap_[i] = last;
      pos_[last.id] = static_cast<std::uint32_t>(i);
      if (i > 0 && Less(heap_[i], heap_[(i - 1) / 2]))
        SiftUp(i);
      else
        SiftDown(i);
    }
    return true;
  }

  void MakeDue() override { now_ += 65536; }

  std::size_t Drain() override {
    std::size_t delivered = 0;
    while (!heap_.empty() && heap_[0].due <= now_) {
      const Payload& p = payload_[heap_[0].id];
      sink_ = sink_ + p.message;
      ++delivered;
      // The root is re-keyed in place instead of popped and pushed. Its due time only grows, so
      // sinking is enough, and the fresh sequence number puts it behind timers already waiting for
      // the same instant. As in the map, a period of 0 would stay due.
      heap_[0].due = now_ + p.period;
      heap_[0].seq = ++seq_;
      SiftDown(0);
    }
    return delivered;
  }

  double BytesPerTimer(std::size_t) override {
    return sizeof(Node) + sizeof(std::uint32_t) + sizeof(Payload);
  }
  std::string BytesNote() const override {
    return "heap node (due, sequence, id) + position index + the message, in arrays sized to the "
           "capacity";
  }

 private:
  struct Node {
    std::uint64_t due;
    std::uint64_t seq;
    std::uint32_t id;
  };
  // Sequence numbers are unique, so no two nodes tie and equal due times leave in the order they
  // were armed.
  static bool Less(const Node& a, const Node& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  }

  // Every move within the heap goes through here to keep heap_[pos_[id]].id == id, which Delete
  // depends on.
  void Put(std::size_t i, const Node& n) {
    heap_[i] = n;
    pos_[n.id] = static_cast<std::uint32_t>(i);
  }
  void SiftUp(std::size_t i) {
    // The node is held aside while later parents slide down into the hole, then written once at
    // its final place.
    const Node n = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!Less(n, heap_[parent])) break;
      Put(i, heap_[parent]);
      i = parent;
    }
    Put(i, n);
  }
  void SiftDown(std::size_t i) {
    const Node n = heap_[i];
    const std::size_t size = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= size) break;
      // Picks the earlier of the two children, so that the one moved up also precedes its sibling.
      // For i = 1 they are at 3 and 4; the second may not exist.
      if (child + 1 < size && Less(heap_[child + 1], heap_[child])) ++child;
      if (!Less(heap_[child], n)) break;
      Put(i, heap_[child]);
      i = child;
    }
    Put(i, n);
  }

  std::vector<Node> heap_;
  // Indexed by timer id, and meaningful only for live ids: Delete leaves the old value behind.
  std::vector<std::uint32_t> pos_;
  std::vector<Payload> payload_;
  Slots slots_;
  std::uint64_t now_ = 0;
  std::uint64_t seq_ = 0;
  volatile std::uint32_t sink_ = 0;
};

}  // namespace

std::unique_ptr<TimerSystem> MakeKorvan() { return std::make_unique<Korvan>(); }
std::unique_ptr<TimerSystem> MakeKorvanImport() { return std::make_unique<Korvan>(true); }
std::unique_ptr<TimerSystem> MakeLibuv() { return std::make_unique<Libuv>(); }
std::unique_ptr<TimerSystem> MakeMultimap() { return std::make_unique<Multimap>(); }
std::unique_ptr<TimerSystem> MakeIndexedHeap() { return std::make_unique<IndexedHeap>(); }

// The systems are handed over unopened; callers must Open each one before scheduling on it.
std::vector<std::unique_ptr<TimerSystem>> MakeAll() {
  std::vector<std::unique_ptr<TimerSystem>> all;
  all.push_back(MakeKorvan());
  all.push_back(MakeLibuv());
  all.push_back(MakeGlib());
  all.push_back(MakeMultimap());
  all.push_back(MakeIndexedHeap());
  return all;
}

// Opening this temporary resets the emulated host, so call it while no other KORVAN system is
// open.
std::size_t KorvanCapacity() {
  Korvan k;
  return k.Capacity();
}

}  // namespace korvan::bench
