/*
 * Builds the tray menu once as a dbusmenu tree and offers it in two ways: export_on_bus() serves
 * the tree, and make_gtk_menu() copies its current state into GTK widgets. A click on either
 * reaches the same handler on the tree's item, which passes the entry's id to on_click_. Labels
 * and enabled flags live in the tree alone, so changing an item there affects both. The handlers
 * hold a raw pointer to the TrayMenu, which must stay in place while the items can be clicked.
 */
#include "tray/tray_menu.hpp"

#include <algorithm>

#include "tray/tray_model.hpp"

namespace vantrelo {

namespace {

constexpr const char* kIdKey = "vantrelo-tray-id";

// Separators carry no id and give an empty view. Otherwise the view points into the item's own
// data and is valid only while the item lives.
std::string_view item_id(DbusmenuMenuitem* item) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  return id ? id : "";
}

// "CmdOrCtrl+Shift+X" as dbusmenu writes a shortcut: [["Control", "Shift", "X"]].
GVariant* shortcut_variant(std::string_view accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  while (!accelerator.empty()) {
    // Without a further '+', find gives npos and substr takes the whole rest. "CmdOrCtrl+Shift+X"
    // shrinks to "Shift+X", then "X", then nothing, which ends the loop.
    std::size_t plus = accelerator.find('+');
    std::string_view part = accelerator.substr(0, plus);
    if (part == "CmdOrCtrl") part = DBUSMENU_MENUITEM_SHORTCUT_CONTROL;
    g_variant_builder_add(&keys, "s", std::string(part).c_str());
    accelerator = plus == std::string_view::npos ? "" : accelerator.substr(plus + 1);
  }
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

void set_gtk_accelerator(GtkWidget* item, std::string_view accelerator) {
  if (accelerator.empty()) return;
  // Always Control and Shift with a letter.
  char letter = accelerator.back();
  // This only draws the key beside the label; it binds no shortcut.
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label),
                              gdk_unicode_to_keyval(static_cast<guint32>(letter)),
                              static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

}  // namespace

// Empty unless the id is among the shortcuts given to the constructor and its entry has an
// accelerator, so both forms of the menu show the same keys.
std::string_view TrayMenu::shown_accelerator(std::string_view id) const {
  if (std::find(shortcuts_.begin(), shortcuts_.end(), id) == shortcuts_.end()) return "";
  for (const TrayMenuEntry& entry : tray_menu_entries())
    if (!entry.separator() && entry.id == id) return entry.accelerator;
  return "";
}

TrayMenu::TrayMenu(ClickHandler on_click, std::vector<std::string> shortcuts)
    : on_click_(std::move(on_click)), shortcuts_(std::move(shortcuts)) {
  root_ = dbusmenu_menuitem_new();
  for (const TrayMenuEntry& entry : tray_menu_entries()) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      // Stores a null-terminated copy, since item_id() reads it back as a C string; g_free runs
      // when the item is destroyed.
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strndup(entry.id.data(), entry.id.size()),
                             g_free);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     std::string(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      // A key that is not ours on this desktop is not offered.
      if (std::string_view keys = shown_accelerator(entry.id); !keys.empty())
        dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                               shortcut_variant(keys));
      g_signal_connect(
          item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
            // A disabled item acts no more than a greyed-out menu entry would,
            // whoever sends the click.
            if (!dbusmenu_menuitem_property_get_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
            static_cast<TrayMenu*>(self)->on_click_(item_id(mi));
          }),
          this);
      // Kept without a reference of their own; the root holds these items until the destructor.
      if (entry.id == "status") status_item_ = item;
      if (entry.id == "end") end_item_ = item;
    }
    dbusmenu_menuitem_child_append(root_, item);
    g_object_unref(item);  // the root holds it
  }
}

TrayMenu::~TrayMenu() {
  if (server_) g_object_unref(server_);
  g_object_unref(root_);
}

void TrayMenu::export_on_bus() {
  // A second call does nothing, so the path is served by one server.
  if (server_) return;
  server_ = dbusmenu_server_new(kTrayMenuPath);
  dbusmenu_server_set_root(server_, root_);
}

// The result is a snapshot: later changes to the tree do not reach a menu already made, so a fresh
// one is needed to show them.
GtkWidget* TrayMenu::make_gtk_menu() const {
  GtkWidget* menu = gtk_menu_new();
  for (GList* l = dbusmenu_menuitem_get_children(root_); l; l = l->next) {
    auto* mi = DBUSMENU_MENUITEM(l->data);
    GtkWidget* widget;
    if (g_strcmp0(dbusmenu_menuitem_property_get(mi, DBUSMENU_MENUITEM_PROP_TYPE),
                  DBUSMENU_CLIENT_TYPES_SEPARATOR) == 0) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(
          dbusmenu_menuitem_property_get(mi, DBUSMENU_MENUITEM_PROP_LABEL));
      gtk_widget_set_sensitive(
          widget, dbusmenu_menuitem_property_get_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED));
      set_gtk_accelerator(widget, shown_accelerator(item_id(mi)));
      // The connection owns a reference to the tree's item and drops it when the widget goes, so
      // the item outlives the widget that points to it.
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            // Sends the click through the tree's item instead of calling on_click_, so the enabled
            // check in the constructor's handler applies here too, even if the item was disabled
            // after this menu was made.
            dbusmenu_menuitem_handle_event(DBUSMENU_MENUITEM(data),
                                           DBUSMENU_MENUITEM_EVENT_ACTIVATED, nullptr,
                                           gtk_get_current_event_time());
          }),
          g_object_ref(mi), +[](gpointer data, GClosure*) { g_object_unref(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace vantrelo
