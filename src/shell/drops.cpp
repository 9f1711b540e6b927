// Files dropped on a page from another program. The engine keeps their paths from the page
// (its data transfer lists no files for a text/uri-list drop): the shell reads the drag's list
// as the engine asks the drag for it, and keeps the local files of the last drop on each window
// for its page to ask for.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

struct Drops {
  std::mutex lock;
  std::map<std::string, std::vector<DroppedFile>, std::less<>> last;  // by window label
};
Drops& drops() {
  static Drops d;
  return d;
}

std::string media_type_of(const char* path) {
  gboolean uncertain = FALSE;
  gchar* content = g_content_type_guess(path, nullptr, 0, &uncertain);
  gchar* mime = content ? g_content_type_get_mime_type(content) : nullptr;
  std::string out = mime ? mime : "";
  g_free(mime);
  g_free(content);
  // What a name does not tell (no known extension).
  return out == "application/octet-stream" ? std::string() : out;
}

// The files of this machine among the drag's addresses, in order.
std::vector<DroppedFile> local_files(GtkSelectionData* data) {
  std::vector<DroppedFile> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    // file://other-host/... names a file of another machine.
    if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) {
      gchar* name = g_filename_display_basename(path);
      out.push_back({path, name, media_type_of(path)});
      g_free(name);
    }
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

WindowRec* window_of_view(GtkWidget* view) {
  for (auto& [label, w] : S().windows)
    if (GTK_WIDGET(w->view) == view) return w.get();
  return nullptr;
}

// Before the engine's own handlers (connected after), which it asks the drag's data with.
void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint, gpointer) {
  WindowRec* w = window_of_view(view);
  if (!w || gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
    return;
  // Held, so that no later drag can be mistaken for it by its address.
  if (w->drag_offering) g_object_unref(w->drag_offering);
  w->drag_offering = GDK_DRAG_CONTEXT(g_object_ref(context));
  w->drag_files = local_files(data);
}

// Before the engine performs the drop, so that its page, told of it after, finds its files.
gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint, gpointer) {
  WindowRec* w = window_of_view(view);
  if (!w) return FALSE;
  std::vector<DroppedFile> files;
  if (w->drag_offering == context) files = std::move(w->drag_files);
  if (w->drag_offering) g_object_unref(w->drag_offering);
  w->drag_offering = nullptr;
  w->drag_files.clear();
  std::lock_guard lock(drops().lock);
  drops().last[w->label] = std::move(files);
  return FALSE;
}

}  // namespace

void take_dropped_files(WindowRec* w) {
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  // A window made anew under the label finds no drop of the one before.
  std::lock_guard lock(drops().lock);
  drops().last.erase(w->label);
}

}  // namespace detail

std::vector<DroppedFile> dropped_files(std::string_view label) {
  std::lock_guard lock(detail::drops().lock);
  auto it = detail::drops().last.find(label);
  return it == detail::drops().last.end() ? std::vector<DroppedFile>{} : it->second;
}

}  // namespace vantrelo::shell
