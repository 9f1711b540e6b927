/*
 * A small system tray for tests: it takes the tray selection of its X screen, announces itself and
 * places each icon that asks to dock in a row of 24-pixel cells. The constructor does the X setup
 * on the calling thread and only then starts a thread that serves dock requests. That thread and
 * docked() share the icon list under a lock, and the destructor wakes and joins the thread before
 * it releases what the thread uses.
 */
#include "tray/xembed_tray.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantrelo::testing {

namespace {

// Waits for the server's answer. The 0 creates the atom if no client has named it yet, and a
// failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* conn, const std::string& name) {
  auto reply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr);
  xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return out;
}

constexpr std::uint32_t kRequestDock = 0;

}  // namespace

XembedTray::XembedTray(int x, int y) : x_(x), y_(y) {
  int screen_number = 0;
  conn_ = xcb_connect(nullptr, &screen_number);
  // Leaves the thread unstarted, so the destructor has nothing to join and only releases the
  // connection.
  if (xcb_connection_has_error(conn_)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  window_ = xcb_generate_id(conn_);
  // The values must follow the order of the mask bits: background first, then override-redirect,
  // which keeps a window manager from placing or framing the window.
  const std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root,
                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 24 * 4, 24, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn_, window_);

  xcb_atom_t selection = atom(conn_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
  opcode_ = atom(conn_, "_NET_SYSTEM_TRAY_OPCODE");
  xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
  // Setting the owner has no reply of its own, so ownership is confirmed by asking who holds the
  // selection.
  auto owner =
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
  ok_ = owner && owner->owner == window_;
  std::free(owner);

  // Tray clients that started before the tray wait for this.
  xcb_client_message_event_t manager{};
  manager.response_type = XCB_CLIENT_MESSAGE;
  manager.format = 32;
  manager.window = screen->root;
  manager.type = atom(conn_, "MANAGER");
  manager.data.data32[0] = XCB_CURRENT_TIME;
  manager.data.data32[1] = selection;
  manager.data.data32[2] = window_;
  xcb_send_event(conn_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&manager));
  xcb_flush(conn_);

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

XembedTray::~XembedTray() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Fails only while a wake is pending already, which is all this asks for.
    [[maybe_unused]] ssize_t woken = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (conn_) xcb_disconnect(conn_);
}

std::vector<std::uint32_t> XembedTray::docked() const {
  std::lock_guard g(lock_);
  return docked_;
}

void XembedTray::run() {
  int xfd = xcb_get_file_descriptor(conn_);
  for (;;) {
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // An interrupted wait goes on with revents still 0, which costs one harmless extra pass.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    // Drains the queue completely: one socket read can bring in several events, and poll would not
    // report those already read.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // Events sent by another client have the top bit set, so it is masked off before comparing.
      if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* msg = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (msg->type == opcode_ && msg->data.data32[1] == kRequestDock) {
          xcb_window_t icon = msg->data.data32[2];
          std::size_t n;
          {
            // Taking the count and appending under one lock gives the icon its cell: the third has
            // n = 2 and lands at x = 48.
            std::lock_guard g(lock_);
            n = docked_.size();
            docked_.push_back(icon);
          }
          auto cell = static_cast<std::int16_t>(24 * n);
          xcb_reparent_window(conn_, icon, window_, cell, 0);
          const std::uint32_t geometry[] = {static_cast<std::uint32_t>(cell), 0, 24, 24};
          xcb_configure_window(conn_, icon,
                               XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                   XCB_CONFIG_WINDOW_HEIGHT,
                               geometry);
          xcb_map_window(conn_, icon);
          xcb_flush(conn_);
        }
      }
      std::free(ev);
    }
    // A broken connection would keep poll returning at once, so the loop ends here.
    if (xcb_connection_has_error(conn_)) return;
  }
}

}  // namespace vantrelo::testing
