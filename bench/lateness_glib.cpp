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
  // The run ends at its deadline, not at the first delivery after it.
  bool over = false;
  GSource* stop = g_timeout_source_new(durationMs);
  g_source_set_callback(
      stop,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  g_source_attach(stop, context);
  while (!over) g_main_context_iteration(context, TRUE);
  g_source_unref(stop);
  for (GSource* s : sources) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  g_main_context_unref(context);
  return true;
}

}  // namespace korvan::bench
