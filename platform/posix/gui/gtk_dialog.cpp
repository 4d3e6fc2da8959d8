// SPDX-License-Identifier: GPL-2.0-or-later
// The dialog's controls as GTK widgets at the template's places: dialog units turned into pixels
// with the font's base units (a quarter of the average character width, an eighth of the line
// height). Every signal goes to the dialog layer as the user's input; afterwards the widgets are
// set again from the layer, so that only the procedure marks radio buttons.
#include "platform/posix/gui/gtk_dialog.h"

#include <gtk/gtk.h>

#include <map>

#include "platform/posix/utf16_text.h"

namespace posix::gui {

namespace {

constexpr int ComboHeightUnits = 13;  // the template's height is that of the open list

struct Shown {
  HWND Dialog = nullptr;
  GtkWidget* Window = nullptr;
  std::map<int, GtkWidget*> Widgets;
  std::map<int, std::wstring> Kinds;
  std::map<int, GtkWidget*> Unmarked;  // the hidden partner that holds a radio group's mark
  bool Refreshing = false;
};

Shown* Current = nullptr;

void Refresh() {
  Shown& shown = *Current;
  shown.Refreshing = true;
  for (const auto& [id, widget] : shown.Widgets) {
    const std::wstring& kind = shown.Kinds[id];
    if (kind == L"COMBOBOX") {
      GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(widget);
      gtk_combo_box_text_remove_all(combo);
      for (const std::wstring& entry : ComboEntries(shown.Dialog, id))
        gtk_combo_box_text_append_text(combo, Utf8Of(entry).c_str());
      gtk_combo_box_set_active(GTK_COMBO_BOX(combo), ComboSelection(shown.Dialog, id));
    } else if (kind == L"EDIT") {
      const std::string text = Utf8Of(ControlText(shown.Dialog, id));
      if (text != gtk_entry_get_text(GTK_ENTRY(widget))) gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
    } else if (shown.Unmarked.count(id) != 0) {
      const bool marked = IsDlgButtonChecked(shown.Dialog, id) == BST_CHECKED;
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(marked ? widget : shown.Unmarked[id]), TRUE);
    }
  }
  shown.Refreshing = false;
  intptr_t result = 0;
  if (DialogEnded(shown.Dialog, &result)) gtk_main_quit();
}

int IdOf(GtkWidget* widget) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "control-id")); }

void OnClicked(GtkWidget* widget, gpointer) {
  if (Current->Refreshing) return;
  UserClicks(Current->Dialog, IdOf(widget));
  Refresh();
}

void OnEdited(GtkEditable* widget, gpointer) {
  if (Current->Refreshing) return;
  UserTypes(Current->Dialog, IdOf(GTK_WIDGET(widget)), WideOfUtf8(gtk_entry_get_text(GTK_ENTRY(widget))));
  Refresh();
}

void OnChosen(GtkComboBox* widget, gpointer) {
  if (Current->Refreshing) return;
  const int index = gtk_combo_box_get_active(widget);
  if (index >= 0) UserChooses(Current->Dialog, IdOf(GTK_WIDGET(widget)), index);
  Refresh();
}

gboolean OnClose(GtkWidget*, GdkEvent*, gpointer) {
  UserCancels(Current->Dialog);
  Refresh();
  return TRUE;  // the window goes when the procedure ends the dialog
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  UserCancels(Current->Dialog);
  Refresh();
  return TRUE;
}

// Base units of the dialog's font: the average width of the letters and the line height.
void BaseUnits(GtkWidget* window, const DialogTemplate& dialogTemplate, double* unitX, double* unitY) {
  PangoLayout* layout = gtk_widget_create_pango_layout(window, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_size(font, dialogTemplate.FontSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  pango_font_description_free(font);
  g_object_unref(layout);
  *unitX = (width / 52.0 + 0.5) / 4.0;
  *unitY = height / 8.0;
}

GtkWidget* MakeWidget(const DialogControl& control, GtkWidget** unmarked) {
  const std::string text = Utf8Of(control.Text);
  GtkWidget* widget = nullptr;
  if (control.Class == L"STATIC") {
    widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), (control.Style & SS_CENTER) != 0 ? 0.5F : 0.0F);
  } else if (control.Class == L"EDIT") {
    widget = gtk_entry_new();
    gtk_entry_set_has_frame(GTK_ENTRY(widget), (control.Style & WS_BORDER) != 0);
    g_signal_connect(widget, "changed", G_CALLBACK(OnEdited), nullptr);
  } else if (control.Class == L"COMBOBOX") {
    widget = gtk_combo_box_text_new();
    g_signal_connect(widget, "changed", G_CALLBACK(OnChosen), nullptr);
  } else if ((control.Style & 0xF) == BS_RADIOBUTTON) {
    // Each in a group of its own with a hidden partner, since a GTK group always has one button
    // marked and would move the mark itself; Refresh marks one of the two as the layer says.
    widget = gtk_radio_button_new_with_label(nullptr, text.c_str());
    *unmarked = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(widget));
    g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), nullptr);
  } else {
    widget = gtk_button_new_with_label(text.c_str());
    g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), nullptr);
  }
  gtk_widget_set_can_focus(widget, (control.Style & WS_TABSTOP) != 0);
  g_object_set_data(G_OBJECT(widget), "control-id", GINT_TO_POINTER(control.Id));
  return widget;
}

}  // namespace

intptr_t RunModalDialog(const DialogTemplate& dialogTemplate, DialogProcedure procedure) {
  if (!gtk_init_check(nullptr, nullptr)) return -1;
  Shown shown;
  Current = &shown;
  shown.Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shown.Window), Utf8Of(dialogTemplate.Caption).c_str());
  gtk_window_set_modal(GTK_WINDOW(shown.Window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(shown.Window), FALSE);
  double unitX = 1;
  double unitY = 1;
  BaseUnits(shown.Window, dialogTemplate, &unitX, &unitY);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, static_cast<int>(dialogTemplate.Width * unitX),
                              static_cast<int>(dialogTemplate.Height * unitY));
  gtk_container_add(GTK_CONTAINER(shown.Window), fixed);
  for (const DialogControl& control : dialogTemplate.Controls) {
    GtkWidget* unmarked = nullptr;
    GtkWidget* widget = MakeWidget(control, &unmarked);
    if (unmarked != nullptr) {
      g_object_ref_sink(unmarked);
      shown.Unmarked[control.Id] = unmarked;
    }
    const int height = control.Class == L"COMBOBOX" ? ComboHeightUnits : control.Height;
    gtk_widget_set_size_request(widget, static_cast<int>(control.Width * unitX), static_cast<int>(height * unitY));
    gtk_fixed_put(GTK_FIXED(fixed), widget, static_cast<int>(control.X * unitX), static_cast<int>(control.Y * unitY));
    shown.Widgets[control.Id] = widget;
    shown.Kinds[control.Id] = control.Class;
  }
  g_signal_connect(shown.Window, "delete-event", G_CALLBACK(OnClose), nullptr);
  g_signal_connect(shown.Window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  shown.Dialog = CreateDialogFrom(dialogTemplate, procedure);
  Refresh();
  intptr_t result = 0;
  if (!DialogEnded(shown.Dialog, &result)) {
    gtk_widget_show_all(shown.Window);
    gtk_main();
    DialogEnded(shown.Dialog, &result);
  }
  gtk_widget_destroy(shown.Window);
  for (const auto& [id, unmarked] : shown.Unmarked) g_object_unref(unmarked);
  DestroyDialog(shown.Dialog);
  Current = nullptr;
  return result;
}

}  // namespace posix::gui
