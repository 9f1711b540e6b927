// A message window of the program's own: what the user must learn when the page that would
// say it is gone.
#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace vantrelo::shell {

void show_notice(Notice notice) {
  post_to_gui([notice = std::move(notice)]() mutable {
    detail::WindowRec* over = notice.over.empty() ? nullptr : detail::find(notice.over);
    GtkWidget* dialog = gtk_message_dialog_new(over ? GTK_WINDOW(over->window) : nullptr,
                                               GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "%s", notice.heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Vantrelo");
    gtk_window_set_position(GTK_WINDOW(dialog),
                            over ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // On its own it may be the program's only window: it must be found in the taskbar (where a
    // desktop does not keep it in front, it is the one way back to it) and be in front, not
    // behind the window the user was looking at. Over a window, that window leads to it.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), over != nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* closed = new std::function<void()>(std::move(notice.closed));
    // Any way it goes (its button, the window manager's close, its parent destroyed) counts
    // once as closed.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          auto* done = static_cast<std::function<void()>*>(data);
          if (*done) (*done)();
        }),
        closed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace vantrelo::shell
