// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/dialog_model.h"

#include <cwctype>
#include <map>
#include <set>

namespace posix::gui {

namespace {

// A dialog lives here as a heap object whose address serves as its window handle, and a set of
// live addresses decides which handles are valid. CreateDialogFrom fills one control state per
// template control and runs the procedure once; after that the User* calls change a state first
// and then notify the procedure, which reads and writes the same states through the Windows calls
// below. EndDialog only records a result, and the object stays readable until DestroyDialog frees
// it. The live set and the states have no lock, so calls have to be kept to one thread or
// serialized.
struct ControlState {
  std::wstring Text;
  std::vector<std::wstring> Entries;
  // Either CB_ERR or a valid index into Entries. Entries are never removed, and each insertion
  // shifts the selection when needed, so readers may index without a further check.
  int Selection = CB_ERR;
  UINT Check = BST_UNCHECKED;
  bool Sorted = false;
};

// Controls are keyed by id alone, whatever their class. Ended blocks further commands but does not
// invalidate the handle.
struct DialogObject {
  DialogTemplate Template;
  DialogProcedure Procedure;
  std::map<int, ControlState> Controls;
  bool Ended = false;
  intptr_t Result = 0;
};

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialization.
std::set<DialogObject*>& Live() {
  static std::set<DialogObject*> live;
  return live;
}

DialogObject* DialogOf(HWND dialog) {
  auto* object = reinterpret_cast<DialogObject*>(dialog);
  // The address is only compared here, not dereferenced, so a null or already destroyed handle
  // yields null instead of a read of freed memory.
  return Live().count(object) != 0 ? object : nullptr;
}

// Null covers both an unknown dialog and an unknown id. The pointer stays valid until the dialog
// is destroyed, since map nodes do not move.
ControlState* ControlOf(HWND dialog, int id) {
  DialogObject* object = DialogOf(dialog);
  if (object == nullptr) return nullptr;
  const auto found = object->Controls.find(id);
  return found != object->Controls.end() ? &found->second : nullptr;
}

// Combo boxes compare and search without regard to case.
int CompareFolded(const std::wstring& a, const std::wstring& b) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    const wint_t x = towupper(static_cast<wint_t>(a[k]));
    const wint_t y = towupper(static_cast<wint_t>(b[k]));
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached when one string begins with the other; the shorter sorts first, so "ab" comes before
  // "ABC".
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The length test comes first because a shorter entry cannot match. An empty prefix matches every
// entry.
bool BeginsWith(const std::wstring& entry, const std::wstring& prefix) {
  return entry.size() >= prefix.size() && CompareFolded(entry.substr(0, prefix.size()), prefix) == 0;
}

// The handle is looked up again at each delivery, and nothing is touched after the procedure
// returns, because the procedure may end or destroy its own dialog.
void Command(HWND dialog, int id, WORD code) {
  DialogObject* object = DialogOf(dialog);
  if (object != nullptr && !object->Ended) object->Procedure(dialog, WM_COMMAND, MAKEWPARAM(id, code), 0);
}

// Applies one combo box message to the state. None of these cases calls the dialog procedure, so a
// selection made by the program sends no CBN_SELCHANGE.
LRESULT ComboMessage(ControlState* combo, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto count = static_cast<int>(combo->Entries.size());
  // Narrowing through a signed type turns a wParam of -1 back into -1, which several messages use
  // as a special index.
  const auto index = static_cast<int>(static_cast<intptr_t>(wParam));
  switch (message) {
    case CB_ADDSTRING: {
      const std::wstring text = reinterpret_cast<LPCWSTR>(lParam);
      auto at = combo->Entries.end();
      if (combo->Sorted) {
        // Steps past equal entries too, so a duplicate lands after its twin. With "Alpha" and
        // "beta" listed, adding "ALPHA" gives position 1.
        at = combo->Entries.begin();
        while (at != combo->Entries.end() && CompareFolded(*at, text) <= 0) ++at;
      }
      const auto position = static_cast<int>(at - combo->Entries.begin());
      combo->Entries.insert(at, text);
      // Keeps the same entry selected when something is inserted at or before it: a selection of 1
      // becomes 2 after an insertion at 1. CB_ERR is negative and therefore never moves.
      if (combo->Selection >= position) ++combo->Selection;
      return position;
    }
    case CB_INSERTSTRING: {
      // An index of -1 or one beyond the end appends. The sort style is not consulted, so the
      // caller's position stands.
      const int position = index < 0 || index > count ? count : index;
      combo->Entries.insert(combo->Entries.begin() + position, reinterpret_cast<LPCWSTR>(lParam));
      if (combo->Selection >= position) ++combo->Selection;
      return position;
    }
    case CB_SELECTSTRING: {
      const std::wstring prefix = reinterpret_cast<LPCWSTR>(lParam);
      // The search begins after this index, and -1 makes it begin at the first entry.
      const int start = index < -1 || index >= count ? -1 : index;
      for (int step = 1; step <= count; ++step) {
        // Wraps round and tries the starting entry last: with four entries and a start of 2 the
        // order is 3, 0, 1, 2. An empty list never enters the loop, so there is no division by
        // zero.
        const int k = (start + step) % count;
        if (BeginsWith(combo->Entries[static_cast<size_t>(k)], prefix)) return combo->Selection = k;
      }
      return CB_ERR;
    }
    case CB_SETCURSEL:
      // An index out of range clears the selection, which is also how a caller deselects with -1.
      combo->Selection = index >= 0 && index < count ? index : CB_ERR;
      return combo->Selection;
    case CB_GETCURSEL:
      return combo->Selection;
    case CB_GETCOUNT:
      return count;
    case CB_GETLBTEXTLEN:
      return index >= 0 && index < count ? static_cast<LRESULT>(combo->Entries[static_cast<size_t>(index)].size())
                                         : CB_ERR;
    case CB_GETLBTEXT: {
      if (index < 0 || index >= count || lParam == 0) return CB_ERR;
      const std::wstring& text = combo->Entries[static_cast<size_t>(index)];
      // Copies the terminator as well, so the caller's buffer needs one unit more than
      // CB_GETLBTEXTLEN reports.
      wmemcpy(reinterpret_cast<LPWSTR>(lParam), text.c_str(), text.size() + 1);
      return static_cast<LRESULT>(text.size());
    }
    default:
      return 0;
  }
}

}  // namespace

// The template is copied into the object, so the caller's may go away afterwards.
HWND CreateDialogFrom(const DialogTemplate& dialogTemplate, DialogProcedure procedure) {
  auto* object = new DialogObject{dialogTemplate, procedure, {}, false, 0};
  for (const DialogControl& control : dialogTemplate.Controls) {
    ControlState state;
    // A combo box starts with no text, since what it shows comes from its entries.
    state.Text = control.Class == L"COMBOBOX" ? std::wstring() : control.Text;
    state.Sorted = control.Class == L"COMBOBOX" && (control.Style & CBS_SORT) != 0;
    // Controls that share an id share one state, and the last of them in the template sets it.
    object->Controls[control.Id] = state;
  }
  // Registration has to precede WM_INITDIALOG: the procedure fills its controls through calls that
  // reject a handle missing from the live set.
  Live().insert(object);
  HWND dialog = reinterpret_cast<HWND>(object);
  procedure(dialog, WM_INITDIALOG, 0, 0);
  return dialog;
}

void DestroyDialog(HWND dialog) {
  DialogObject* object = DialogOf(dialog);
  if (object == nullptr) return;
  // Removed before the delete, so the set never holds a freed address.
  Live().erase(object);
  delete object;
}

const DialogTemplate* TemplateOf(HWND dialog) {
  DialogObject* object = DialogOf(dialog);
  return object != nullptr ? &object->Template : nullptr;
}

void UserTypes(HWND dialog, int id, const std::wstring& text) {
  ControlState* control = ControlOf(dialog, id);
  if (control == nullptr) return;
  control->Text = text;
  // The text is stored first so that the procedure reads the new one. The control pointer must not
  // be used after this call, as the procedure may have destroyed the dialog.
  Command(dialog, id, EN_CHANGE);
}

void UserChooses(HWND dialog, int id, int index) {
  ControlState* control = ControlOf(dialog, id);
  // A choice outside the list is ignored without a notification.
  if (control == nullptr || index < 0 || index >= static_cast<int>(control->Entries.size())) return;
  control->Selection = index;
  Command(dialog, id, CBN_SELCHANGE);
}

void UserClicks(HWND dialog, int id) {
  if (ControlOf(dialog, id) != nullptr) Command(dialog, id, BN_CLICKED);
}

// IDCANCEL needs no control in the template, unlike a click, which is delivered only for an id
// that exists.
void UserCancels(HWND dialog) { Command(dialog, IDCANCEL, BN_CLICKED); }

// Gives the stored text, not a combo box's chosen entry; that comes from ComboSelection and
// ComboEntries.
std::wstring ControlText(HWND dialog, int id) {
  ControlState* control = ControlOf(dialog, id);
  return control != nullptr ? control->Text : std::wstring();
}

std::vector<std::wstring> ComboEntries(HWND dialog, int id) {
  ControlState* control = ControlOf(dialog, id);
  return control != nullptr ? control->Entries : std::vector<std::wstring>();
}

int ComboSelection(HWND dialog, int id) {
  ControlState* control = ControlOf(dialog, id);
  return control != nullptr ? control->Selection : CB_ERR;
}

// The result is written only when true is returned.
bool DialogEnded(HWND dialog, intptr_t* result) {
  DialogObject* object = DialogOf(dialog);
  if (object == nullptr || !object->Ended) return false;
  *result = object->Result;
  return true;
}

}  // namespace posix::gui

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size) {
  posix::gui::ControlState* control = posix::gui::ControlOf(dialog, id);
  // Tested before anything is written, since there must be room for at least the terminator.
  if (text == nullptr || size <= 0) return 0;
  if (control == nullptr) {
    text[0] = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A combo box's text is its selected entry.
  std::wstring shown = control->Text;
  if (control->Selection != CB_ERR) shown = control->Entries[static_cast<size_t>(control->Selection)];
  // One unit is kept for the terminator. With a size of 4, "Alpha" is cut to "Alp" and the result
  // is 3.
  const size_t units = std::min(shown.size(), static_cast<size_t>(size - 1));
  wmemcpy(text, shown.c_str(), units);
  text[units] = 0;
  return static_cast<UINT>(units);
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  posix::gui::ControlState* control = posix::gui::ControlOf(dialog, id);
  if (control == nullptr) return FALSE;
  // The procedure is not called, so it can set a text while handling EN_CHANGE without being
  // entered again.
  control->Text = text != nullptr ? text : L"";
  return TRUE;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  posix::gui::ControlState* control = posix::gui::ControlOf(dialog, id);
  if (control == nullptr) return 0;
  return posix::gui::ComboMessage(control, message, wParam, lParam);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  posix::gui::ControlState* control = posix::gui::ControlOf(dialog, id);
  if (control == nullptr) return FALSE;
  control->Check = check;
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  posix::gui::ControlState* control = posix::gui::ControlOf(dialog, id);
  return control != nullptr ? control->Check : BST_UNCHECKED;
}

BOOL EndDialog(HWND dialog, intptr_t result) {
  posix::gui::DialogObject* object = posix::gui::DialogOf(dialog);
  if (object == nullptr) return FALSE;
  // From here on Command delivers nothing more. A second call replaces the result, and the dialog
  // still has to be destroyed.
  object->Ended = true;
  object->Result = result;
  return TRUE;
}
