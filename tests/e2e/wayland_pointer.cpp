/*
 * Drives a virtual pointer over a Wayland connection of its own. The constructor connects, binds
 * what the registry announces, learns the output's size and creates the pointer, with a round trip
 * between steps because each needs the replies to the one before. Moves and button changes then
 * send a request, close it with a frame and wait for the compositor. The listeners run inside
 * those round trips and write to the shared `Impl`, whose size serves both as the limit for moves
 * and as their scale.
 */
#include "e2e/wayland_pointer.hpp"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace vantrelo::testing {

// Each pointer stays null until its step succeeds, which is how later steps and the destructor
// know what exists. The listeners hold this object's address, so it must not move while the
// connection is open.
struct WaylandPointer::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_output* output = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  int width = 0, height = 0;  // of the output's current mode

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<Impl*>(data);
    // The first seat and the first output announced are kept; later ones are passed over.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && !self->output) {
      self->output =
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
      self->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    }
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}

  static void geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                       const char*, int32_t) {}
  static void mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto* self = static_cast<Impl*>(data);
    // An output may announce several modes, and only the current one gives the size.
    if (flags & WL_OUTPUT_MODE_CURRENT) {
      self->width = w;
      self->height = h;
    }
  }
  static void done(void*, wl_output*) {}
  static void scale(void*, wl_output*, int32_t) {}

  static std::uint32_t now_ms() {
    using namespace std::chrono;
    // Cut to 32 bits, so it wraps after about 49.7 days; the steady clock keeps it unaffected by
    // changes to the system time.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
};

namespace {
// The library keeps the address of a listener rather than a copy, so these tables live as long as
// the program.
const wl_registry_listener kRegistry = {WaylandPointer::Impl::global,
                                        WaylandPointer::Impl::global_remove};
// Bound at version 1: the name and description of later versions never come.
const wl_output_listener kOutput = {WaylandPointer::Impl::geometry,
                                    WaylandPointer::Impl::mode,
                                    WaylandPointer::Impl::done,
                                    WaylandPointer::Impl::scale,
                                    nullptr,
                                    nullptr};
}  // namespace

WaylandPointer::WaylandPointer() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.display = wl_display_connect(nullptr);
  if (!d.display) return;
  d.registry = wl_display_get_registry(d.display);
  wl_registry_add_listener(d.registry, &kRegistry, &d);
  wl_display_roundtrip(d.display);
  // The output was bound during the first round trip; its listener is in place before the second
  // one brings the mode.
  if (d.output) wl_output_add_listener(d.output, &kOutput, &d);
  wl_display_roundtrip(d.display);
  if (d.manager && d.seat)
    d.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(d.manager, d.seat);
  wl_display_roundtrip(d.display);
}

WaylandPointer::~WaylandPointer() {
  Impl& d = *impl_;
  // Without a connection nothing else was created. Otherwise the objects go before the display
  // they belong to, and the last round trip delivers their destroy requests before the disconnect.
  if (!d.display) return;
  if (d.pointer) zwlr_virtual_pointer_v1_destroy(d.pointer);
  if (d.manager) zwlr_virtual_pointer_manager_v1_destroy(d.manager);
  if (d.output) wl_output_destroy(d.output);
  if (d.seat) wl_seat_destroy(d.seat);
  if (d.registry) wl_registry_destroy(d.registry);
  wl_display_roundtrip(d.display);
  wl_display_disconnect(d.display);
}

// A width above 0 means that the current mode has arrived; without it a move would have no scale.
bool WaylandPointer::ok() const { return impl_->pointer && impl_->width > 0; }

bool WaylandPointer::move_to(int x, int y) {
  Impl& d = *impl_;
  // On an output 1280 wide, x may be 0 to 1279; 1280 returns false and sends nothing.
  if (!ok() || x < 0 || y < 0 || x >= d.width || y >= d.height) return false;
  zwlr_virtual_pointer_v1_motion_absolute(d.pointer, Impl::now_ms(), static_cast<uint32_t>(x),
                                          static_cast<uint32_t>(y), static_cast<uint32_t>(d.width),
                                          static_cast<uint32_t>(d.height));
  zwlr_virtual_pointer_v1_frame(d.pointer);
  return wl_display_roundtrip(d.display) >= 0;
}

// Acts where the last move left the pointer. A press holds until a call with false, so a drag is a
// press, one or more moves, then a release.
bool WaylandPointer::button(bool pressed) {
  Impl& d = *impl_;
  if (!ok()) return false;
  zwlr_virtual_pointer_v1_button(
      d.pointer, Impl::now_ms(), BTN_LEFT,
      pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(d.pointer);
  // Negative when the connection has failed. Success means the compositor has handled the request,
  // not that the window under the pointer has reacted.
  return wl_display_roundtrip(d.display) >= 0;
}

}  // namespace vantrelo::testing
