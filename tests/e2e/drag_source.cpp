// Another program's window that files are dragged from, as a file manager offers them: a
// GTK drag source of text/uri-list holding the files named on the command line. It notes in
// the log file given first, a line each, what the drag went through, so that a road can wait
// for each step instead of for a time:
//   "shown"           its window (titled "drag source") is on the screen
//   "pointer"         the pointer came into it (a press there goes to it)
//   "begin"           the drag has begun
//   "action N"        the window under the pointer answered with another action than before
//                     (0: it would not take the drop there)
//   "data"            the target asked for the files
//   "end" / "failed N" the drag is over (GtkDragResult N when it failed)
//
//   drag_source LOG FILE...
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* log_path = nullptr;
std::vector<char*> uris;  // null-terminated

void note(const std::string& line) {
  if (FILE* f = std::fopen(log_path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  note("data");
  gtk_selection_data_set_uris(data, uris.data());
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
  note("action " + std::to_string(static_cast<int>(action)));
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
  note("begin");
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) { note("end"); }

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  note("failed " + std::to_string(static_cast<int>(result)));
  return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  note("shown");
  return FALSE;
}

gboolean on_entered(GtkWidget*, GdkEvent*, gpointer) {
  note("pointer");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: drag_source LOG FILE...\n");
    return 2;
  }
  log_path = argv[1];
  for (int i = 2; i < argc; ++i) {
    GFile* file = g_file_new_for_commandline_arg(argv[i]);
    uris.push_back(g_file_get_uri(file));
    g_object_unref(file);
  }
  uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 160);
  // In the screen's bottom-left corner, out of the way of the program's windows (the bar lies
  // at the top, the setup window in the middle).
  gtk_window_set_gravity(GTK_WINDOW(window), GDK_GRAVITY_SOUTH_WEST);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  gtk_window_move(GTK_WINDOW(window), screen.x, screen.y + screen.height);
  // An event box: it has an X window of its own, so it gets the press the drag starts from.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Drag the files from here"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(box, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_entered), nullptr);
  gtk_widget_add_events(box, GDK_STRUCTURE_MASK | GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
