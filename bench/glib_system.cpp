// glib_system.cpp - GLib's timeout sources behind TimerSystem. Its own file:
// glib.h defines TRUE and FALSE as macros, which the platform's names are not.
#include <glib.h>

#include <cstdlib>

#include "bench/slots.h"
#include "bench/systems.h"

namespace korvan::bench {

namespace {

// --- GLib: timeout sources on a private main context ------------------------------

class Glib final : public TimerSystem {
 public:
  ~Glib() override { Close(); }
  const char* Name() const override { return "glib"; }

  bool Open(std::size_t capacity) override {
    Close();
    context_ = g_main_context_new();
    sources_.assign(capacity, nullptr);
    slots_.Reset(capacity);
    return true;
  }

  void Close() override {
    if (!context_) return;
    for (GSource*& s : sources_) {
      if (s) g_source_destroy(s);
      s = nullptr;
    }
    g_main_context_unref(context_);
    context_ = nullptr;
  }

  long Schedule(std::uint16_t period) override {
    long id = slots_.Take();
    if (id < 0) return -1;
    GSource* s = g_timeout_source_new(period);
    g_source_set_callback(s, &Glib::OnTimeout, this, nullptr);
    g_source_attach(s, context_);
    g_source_unref(s);  // the context holds it now; destroy frees it
    sources_[static_cast<std::size_t>(id)] = s;
    return id;
  }

  bool Delete(long id) override {
    if (!slots_.Give(id)) return false;
    GSource*& s = sources_[static_cast<std::size_t>(id)];
    g_source_destroy(s);
    s = nullptr;
    return true;
  }

  void MakeDue() override {
    for (GSource* s : sources_) {
      if (s) g_source_set_ready_time(s, 0);
    }
  }

  std::size_t Drain() override {
    delivered_ = 0;
    const std::size_t want = slots_.Count();
    for (int guard = 0; guard < 1000 && delivered_ < want; ++guard)
      g_main_context_iteration(context_, FALSE);
    return delivered_;
  }

  double BytesPerTimer(std::size_t n) override {
    Open(n);
    const std::size_t before = MallocBytesInUse();
    for (std::size_t i = 0; i < n; ++i) Schedule(kEqualPeriod);
    const std::size_t after = MallocBytesInUse();
    Close();
    return static_cast<double>(after - before) / static_cast<double>(n);
  }
  std::string BytesNote() const override {
    return "malloc bytes in use per attached timeout source (source, id table, lists; "
           "G_SLICE=always-malloc)";
  }

 private:
  static gboolean OnTimeout(gpointer self) {
    ++static_cast<Glib*>(self)->delivered_;
    return G_SOURCE_CONTINUE;
  }

  GMainContext* context_ = nullptr;
  std::vector<GSource*> sources_;
  Slots slots_;
  std::size_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<TimerSystem> MakeGlib() {
  // Before GLib's first allocation: every block through malloc, so that the
  // memory figure sees all of it.
  setenv("G_SLICE", "always-malloc", 0);
  return std::make_unique<Glib>();
}

}  // namespace korvan::bench
