// The page commands: "ipc" (a call of the application, answered once from any thread) and
// "drag", each checked for its origin and the top frame's call key first.
#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};
  // Answer with JSON text (the page command) rather than a value. Strings cross the engine
  // boundary far more cheaply than objects do.
  bool as_text = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // The last hold may go on the worker that answered; the engine's objects are let go of on
  // the GUI thread all the same (the engine is not thread-safe: a context finalised on a
  // worker crashed it under many calls).
  ~PendingReply() {
    auto let_go = [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_gui_thread()) {
      let_go();
    } else {
      post_to_gui(let_go);
    }
  }
};

// Must run on the GUI thread.
void finish_reply(const std::shared_ptr<PendingReply>& pending, const Result<Json>& result) {
  if (pending->done.exchange(true)) return;
  if (result.ok()) {
    std::string text = dump_compact(*result);
    JSCValue* value = pending->as_text ? jsc_value_new_string(pending->context, text.c_str())
                                       : jsc_value_new_from_json(pending->context, text.c_str());
    if (!value) value = jsc_value_new_null(pending->context);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
  }
}

// What a message to a page command says after the call key, when it is a text that begins
// with the key. The engine does not tell which frame posted a message: the key, known only to
// the scripts injected into the top frame, stands for "sent by the top frame's page API".
std::optional<std::string> keyed_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* raw = jsc_value_to_string(value);
  if (!raw) return std::nullopt;
  std::string text(raw);
  g_free(raw);
  const std::string& key = S().call_key;
  if (text.size() < key.size()) return std::nullopt;
  unsigned char differs = 0;  // compared in full, whatever the guess
  for (std::size_t i = 0; i < key.size(); ++i)
    differs |= static_cast<unsigned char>(text[i] ^ key[i]);
  if (differs != 0) return std::nullopt;
  text.erase(0, key.size());
  return text;
}

}  // namespace

gboolean on_page_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  pending->as_text = true;
  WindowRec* w = find(*label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  // Only the page API in the top frame of our own pages may reach the native side.
  std::optional<std::string> text = keyed_message(value);
  if (!uri || !is_own_page(uri) || !text) {
    finish_reply(pending, fail("this page may not call the application"));
    return TRUE;
  }
  std::optional<Json> parsed = parse_json(*text);
  if (!parsed && json_nesting_exceeds(*text)) {
    finish_reply(pending, fail("the call's arguments are nested too deeply"));
    return TRUE;
  }
  Json message = std::move(parsed).value_or(Json());
  text.reset();
  Invocation call;
  call.command = "ipc";
  call.label = *label;
  call.message = std::move(message);
  // A reply dropped without an answer still settles the page's promise.
  struct Guard {
    std::shared_ptr<PendingReply> pending;
    std::atomic<bool> replied{false};
    ~Guard() {
      if (replied) return;
      auto p = pending;
      post_to_gui([p] { finish_reply(p, fail("the call was dropped")); });
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->pending = pending;
  call.reply = [guard](Result<Json> result) {
    if (guard->replied.exchange(true)) return;
    auto p = guard->pending;
    post_to_gui([p, result = std::move(result)] { finish_reply(p, result); });
  };
  auto handler = copy_hook(S().command_handler);
  if (!handler || !handler(call)) {
    finish_reply(pending, fail("Command " + call.command + " not found"));
  }
  return TRUE;
}

gboolean on_drag_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  WindowRec* w = find(*label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  auto filter = copy_hook(S().shell_command_filter);
  std::optional<std::string> text = keyed_message(value);
  if (!uri || !is_own_page(uri) || !text || !text->empty() || !filter ||
      !filter(*label, "startDragging")) {
    finish_reply(pending, fail("Command drag not found"));
    return TRUE;
  }
  // The user's drag decides the place from now on, whatever was asked before.
  w->asked_position.reset();
  if (w->layer) {
    begin_layer_drag(w);
    finish_reply(pending, Json());
    return TRUE;
  }
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  }
  finish_reply(pending, Json());
  return TRUE;
}

}  // namespace detail

using namespace detail;

void set_command_handler(CommandHandler handler) {
  std::lock_guard lock(S().config_lock);
  S().command_handler = std::move(handler);
}

void set_shell_command_filter(
    std::function<bool(std::string_view label, std::string_view command)> filter) {
  std::lock_guard lock(S().config_lock);
  S().shell_command_filter = std::move(filter);
}

}  // namespace vantrelo::shell
