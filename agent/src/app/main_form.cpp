/*
 * Sets up the agent's hidden form and the global MainForm pointer to it. The constructor creates
 * the timers, the tray menu's commands and every event handler before the form runs. Each slot's
 * removal command, Trust1 and the Forget entries start hidden. Pair1 and Shutdown1 start visible,
 * with English captions that FormCreate later replaces with language texts. RemoveItem turns a
 * slot number into that slot's removal command.
 */
#include "app/main_form.h"
#include "app/agent_names.h"

#include "app/trace.h"
#include "platform/codes.h"

// Set by the constructor and cleared only by the destructor of the form it still points to.
TMainForm* MainForm = nullptr;

// The form design: components with their design-time settings, then the events.
TMainForm::TMainForm()
    : vcl::TForm(kAgentClass, kAgentTitle),
      Timer1(*this, 1, 5000, true),
      Timer2(*this, 2, 2500, false),
      Timer3(*this, 3, 1, false),
      Timer4(*this, 4, 10000, false),
      Timer5(*this, 5, 4000, true),
      Timer6(*this, 6, 250, false),
      Timer8(*this, 8, 300, false),
      Timer7(*this, 7, 100, false) {
  MainForm = this;
  CheckBox1.Caption = "Use CONNECT_INTERACTIVE";
  PopupMenu1.AutoHotkeys = false;
// Each slot gets its own removal command, hidden at first, whose click calls ConfirmRemove with
// that slot.
#define SHELVAR_DESIGN_ITEM(n)                        \
  MenuItem##n.Caption = "Remove Drive " #n;           \
  MenuItem##n.Visible = false;                        \
  MenuItem##n.OnClick = [this] { MenuItem##n##Click(); }; \
  PopupMenu1.Add(MenuItem##n);
  SHELVAR_FOR_EACH_SLOT(SHELVAR_DESIGN_ITEM)
#undef SHELVAR_DESIGN_ITEM
  Trust1.Caption = "Trust";
  Trust1.Visible = false;
  Trust1.OnClick = [this] { Trust1Click(); };
  PopupMenu1.Add(Trust1);
  // Each lambda captures its own index i, so ForgetClick knows which entry was chosen.
  for (size_t i = 0; i < ForgetItems.size(); ++i) {
    ForgetItems[i].Caption = "Forget";
    ForgetItems[i].Visible = false;
    ForgetItems[i].OnClick = [this, i] { ForgetClick(i); };
    PopupMenu1.Add(ForgetItems[i]);
  }
  Pair1.Caption = "Pair with a box...";
  Pair1.Visible = true;
  Pair1.OnClick = [this] { Pair1Click(); };
  PopupMenu1.Add(Pair1);
  Shutdown1.Caption = "&Shutdown";
  Shutdown1.Visible = true;
  Shutdown1.OnClick = [this] { Shutdown1Click(); };
  PopupMenu1.Add(Shutdown1);

  // Both periodic timers open a traced cycle before their work.
  Timer1.OnTimer = [this] {
    TraceCycleBegins();
    Timer1Timer();
  };
  Timer2.OnTimer = [this] { Timer2Timer(); };
  Timer3.OnTimer = [this] { Timer3Timer(); };
  Timer4.OnTimer = [this] { Timer4Timer(); };
  Timer5.OnTimer = [this] {
    TraceCycleBegins();
    Timer5Timer();
  };
  Timer6.OnTimer = [this] { Timer6Timer(); };
  Timer7.OnTimer = [this] { Timer7Timer(); };
  Timer8.OnTimer = [this] { Timer8Timer(); };
  OnCreate = [this] { FormCreate(); };
  OnActivate = [this] { FormActivate(); };
  OnDestroy = [this] { FormDestroy(); };
  // Zero when registration fails; WndProc then never matches Explorer's restart broadcast.
  taskbar_created_ = platform::Os().RegisterWindowMessage("TaskbarCreated");
}

TMainForm::~TMainForm() {
  // Checks the pointer first, so a later form's pointer is never wiped.
  if (MainForm == this) MainForm = nullptr;
}

vcl::TMenuItem* TMainForm::RemoveItem(unsigned slot) {
  // A static table built once by the same slot macro, so items[n] is MenuItem n. Slot 3 gives
  // MenuItem3, and slot 26 or above gives nullptr.
  static vcl::TMenuItem TMainForm::*const items[kSlotCount] = {
#define SHELVAR_ITEM_POINTER(n) &TMainForm::MenuItem##n,
      SHELVAR_FOR_EACH_SLOT(SHELVAR_ITEM_POINTER)
#undef SHELVAR_ITEM_POINTER
  };
  return slot < kSlotCount ? &(this->*items[slot]) : nullptr;
}
