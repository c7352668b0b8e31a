// lateness_glib.cpp - GLib's run, on its own: glib.h's TRUE and FALSE macros
// and the platform's names do not mix.
#include <glib.h>

#include "bench/lateness.h"

namespace korvan::bench {

namespace {

struct Tag {
  Recorder* rec;
  std::size_t i;
};

gboolean OnTimeout(gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  tag->rec->Hit(tag->i);
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool RunGlib(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec, std::string&) {
  GMainContext* context = g_main_context_new();
  std::vector<Tag> tags(n);
  std::vector<GSource*> sources(n);
  for (std::size_t i = 0; i < n; ++i) {
    tags[i] = Tag{&rec, i};
    sources[i] = g_timeout_source_new(periodMs);
    g_source_set_callback(sources[i], OnTimeout, &tags[i], nullptr);
    rec.Start(i);
    g_source_attach(sources[i], context);
  }
  const std::int64_t end = NowNs() + std::int64_t{durationMs} * 1'000'000;
  while (NowNs() < end) g_main_context_iteration(context, TRUE);
  for (GSource* s : sources) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  g_main_context_unref(context);
  return true;
}

}  // namespace korvan::bench
