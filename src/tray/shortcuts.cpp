/*
 * Grabs letter keys on the X root window and reports their presses and releases to a handler from
 * a dedicated thread. Starting the service connects, reads the keyboard layout and only then
 * launches the thread; registering translates a letter to a keycode and grabs it under every
 * lock-key state. The thread looks up incoming keycodes in the table that registration fills,
 * under a shared mutex. The free functions below hold one service for the process and connect it
 * to the tray actions.
 */
#include "tray/shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"
#include "util/log.hpp"

namespace vantrelo {

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;

std::string x_error_text(const xcb_generic_error_t* e) {
  if (e->error_code == 10)
    return "the key combination is already grabbed by another X client (BadAccess)";
  return "the X server refused the key grab (error " + std::to_string(e->error_code) + ")";
}

}  // namespace

// The connection, root window, handler, wake descriptor and keyboard layout are set before the
// thread starts and stay unchanged while it runs. Afterwards only `grabbed` and `stopping` change.
struct ShortcutService::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  Handler handler;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex lock;  // guards the maps below
  std::vector<xcb_keysym_t> keysyms;
  int keysyms_per_keycode = 0;
  xcb_keycode_t min_keycode = 0;
  std::uint16_t num_lock_mask = 0;
  std::map<xcb_keycode_t, char> grabbed;  // keycode -> letter

  // A grab matches the exact modifier state, so each lock combination needs its own. With Num Lock
  // on 0x10 the variants are 0, 0x02, 0x10 and 0x12; added to Control+Shift (0x05) they give 0x05,
  // 0x07, 0x15 and 0x17.
  std::vector<std::uint16_t> lock_variants() const {
    std::vector<std::uint16_t> v = {0, XCB_MOD_MASK_LOCK};
    if (num_lock_mask) {
      v.push_back(num_lock_mask);
      v.push_back(static_cast<std::uint16_t>(num_lock_mask | XCB_MOD_MASK_LOCK));
    }
    return v;
  }

  // The keysym table must be loaded before the modifiers, because the Num Lock search reads it. If
  // the server gives no mapping, the table stays empty and each later registration fails with "no
  // key types".
  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_keycode = setup->min_keycode;
    std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto reply = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
    if (reply) {
      keysyms_per_keycode = reply->keysyms_per_keycode;
      xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    auto mods = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (mods) {
      xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      int per = mods->keycodes_per_modifier;
      // Num Lock has no fixed modifier bit, so the row holding its key decides: row 4 gives 1 << 4
      // = 0x10. A keycode of 0 marks an unused slot.
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < per; ++k) {
          xcb_keycode_t code = codes[m * per + k];
          if (code && keycode_has(code, kNumLockKeysym))
            num_lock_mask = static_cast<std::uint16_t>(1u << m);
        }
      }
      std::free(mods);
    }
  }

  bool keycode_has(xcb_keycode_t code, xcb_keysym_t sym) const {
    if (code < min_keycode || keysyms_per_keycode == 0) return false;
    // The table is flat, with one run of keysyms per keycode. With 7 per keycode and a minimum of
    // 8, keycode 10 starts at (10 - 8) * 7 = 14.
    std::size_t base = static_cast<std::size_t>(code - min_keycode) *
                       static_cast<std::size_t>(keysyms_per_keycode);
    for (int i = 0; i < keysyms_per_keycode && base + i < keysyms.size(); ++i) {
      if (keysyms[base + i] == sym) return true;
    }
    return false;
  }

  // The key that types the letter; the unshifted column first.
  std::optional<xcb_keycode_t> keycode_of_letter(char upper) const {
    // Keysyms of Latin letters equal their character codes, so 'Q' (81) gives 'q' (113). The
    // argument must be an upper-case letter.
    xcb_keysym_t lower = static_cast<xcb_keysym_t>(upper - 'A' + 'a');
    if (keysyms_per_keycode == 0) return std::nullopt;
    std::size_t codes = keysyms.size() / static_cast<std::size_t>(keysyms_per_keycode);
    // Columns form the outer loop so that a key with the letter in its first column wins over a
    // lower keycode that has it only in a later one.
    for (int column = 0; column < keysyms_per_keycode; ++column) {
      for (std::size_t i = 0; i < codes; ++i) {
        xcb_keysym_t s = keysyms[i * static_cast<std::size_t>(keysyms_per_keycode) +
                                 static_cast<std::size_t>(column)];
        if (s == lower || s == static_cast<xcb_keysym_t>(upper))
          return static_cast<xcb_keycode_t>(min_keycode + i);
      }
    }
    return std::nullopt;
  }

  // Sleeps until the X socket or the wake descriptor is readable, and ends on stop, on a poll
  // failure or on a lost connection.
  void run() {
    int xfd = xcb_get_file_descriptor(conn);
    while (!stopping) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (stopping) break;
      // One read from the socket can queue several events inside xcb, so the queue is emptied
      // before sleeping again; poll would not report those already read.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        // The top bit marks events sent by another client and is not part of the type.
        std::uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          // Press and release events share one layout, so this cast serves both.
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
          std::optional<Shortcut> shortcut;
          {
            // The match is copied out and the lock released before the handler runs, so a slow
            // action does not hold up registration and the handler may itself register or
            // unregister.
            std::lock_guard g(lock);
            auto it = grabbed.find(key->detail);
            if (it != grabbed.end())
              shortcut = Shortcut{modifiers_from_x11_state(key->state, num_lock_mask), it->second};
          }
          if (shortcut && handler)
            handler(*shortcut, type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released);
        }
        std::free(ev);
      }
      // A broken connection would keep the socket readable and make this loop spin.
      if (xcb_connection_has_error(conn)) break;
    }
  }
};

ShortcutService::ShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ShortcutService> ShortcutService::start(Handler handler, const char* display) {
  const char* name = display ? display : std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  auto impl = std::make_unique<Impl>();
  int screen_num = 0;
  impl->conn = xcb_connect(name, &screen_num);
  if (xcb_connection_has_error(impl->conn)) {
    // xcb_connect returns a connection object even on failure, and it has to be released too.
    xcb_disconnect(impl->conn);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(impl->conn);
    return nullptr;
  }
  impl->root = it.data->root;
  impl->handler = std::move(handler);
  impl->load_keyboard();
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread keeps this plain pointer. It stays valid when the unique_ptr moves into the
  // service, and the destructor joins the thread before the Impl goes.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ShortcutService>(new ShortcutService(std::move(impl)));
}

// The flag is set before the wake so the thread sees it on waking, and the join comes before the
// descriptor and connection it uses are closed. Must not run on the event thread, which cannot
// join itself.
ShortcutService::~ShortcutService() {
  unregister_all();
  impl_->stopping = true;
  std::uint64_t one = 1;
  // Fails only while a wake is pending already, which is all this asks for.
  [[maybe_unused]] ssize_t woken = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->wake_fd);
  xcb_disconnect(impl_->conn);
}

Status ShortcutService::register_shortcut(const Shortcut& shortcut) {
  Impl& d = *impl_;
  std::lock_guard g(d.lock);
  auto code = d.keycode_of_letter(shortcut.key);
  if (!code) return fail(std::string("no key types \"") + shortcut.key + "\" on this keyboard");
  // Two letters found on the same keycode collide here as well, since the table is keyed by
  // keycode.
  if (d.grabbed.count(*code)) return fail("the key is already registered");
  const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  std::vector<std::uint16_t> done;
  for (std::uint16_t variant : d.lock_variants()) {
    auto cookie =
        xcb_grab_key_checked(d.conn, 0, d.root, static_cast<std::uint16_t>(mods | variant), *code,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's answer, so a refusal is known before the next variant is tried. If
    // the third variant is refused, the first two are released again.
    if (xcb_generic_error_t* err = xcb_request_check(d.conn, cookie)) {
      std::string text = x_error_text(err);
      std::free(err);
      for (std::uint16_t v : done)
        xcb_ungrab_key(d.conn, *code, d.root, static_cast<std::uint16_t>(mods | v));
      xcb_flush(d.conn);
      return fail(text);
    }
    done.push_back(variant);
  }
  // Recorded only when all variants are held, so unregister_all can release the full set for each
  // entry.
  d.grabbed[*code] = shortcut.key;
  return {};
}

void ShortcutService::unregister_all() {
  Impl& d = *impl_;
  std::lock_guard g(d.lock);
  const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  for (const auto& [code, letter] : d.grabbed) {
    for (std::uint16_t v : d.lock_variants())
      xcb_ungrab_key(d.conn, code, d.root, static_cast<std::uint16_t>(mods | v));
  }
  d.grabbed.clear();
  // Ungrab requests sit in xcb's buffer until flushed.
  xcb_flush(d.conn);
}

namespace {

std::mutex& service_lock() {
  static std::mutex m;
  return m;
}
// Use only while holding service_lock(). The pointer is never deleted, so no destructor joins the
// event thread during process exit.
std::unique_ptr<ShortcutService>& service() {
  static std::unique_ptr<ShortcutService>* s =
      new std::unique_ptr<ShortcutService>();  // lives until exit
  return *s;
}

}  // namespace

void install_global_shortcuts(ShortcutService::Handler handler) {
  std::lock_guard g(service_lock());
  // A second call keeps the first service and its handler. After a failed start the pointer is
  // still null, so a later call tries again.
  if (service()) return;
  // Only where the windows are on X11: under a Wayland compositor an X server (Xwayland) sees
  // keys only while one of its own windows has the focus, so a grab there would take but never
  // fire.
  std::string display = shell::x11_display_name();
  if (!display.empty()) service() = ShortcutService::start(std::move(handler), display.c_str());
  if (!service())
    log_line("[shortcuts] global shortcuts are not available on this desktop: they need X11");
}

std::vector<std::string> register_shortcut_actions() {
  std::lock_guard g(service_lock());
  std::vector<std::string> registered;
  if (!service()) return registered;
  for (const auto& row : shortcut_actions()) {
    Status s = service()->register_shortcut(Shortcut{kModControl | kModShift, row.key});
    if (s)
      registered.emplace_back(row.action);
    else
      log_line(shortcut_taken_line(row.key_name, s.error()));
  }
  return registered;
}

std::vector<std::string> start_global_shortcuts() {
  install_global_shortcuts([](const Shortcut& shortcut, KeyState key) {
    if (auto state = app_state_handle()) on_global_shortcut(*state, shortcut, key);
  });
  return register_shortcut_actions();
}

// Reached from the event thread when installed by start_global_shortcuts. A combination or key
// state without an action is ignored.
void on_global_shortcut(AppState& app, const Shortcut& shortcut, KeyState state) {
  if (auto action = shortcut_action(shortcut, state)) run_tray_action(app, *action);
}

}  // namespace vantrelo
