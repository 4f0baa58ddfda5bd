// Pairing from the PC, the Win32 side: the program's own arguments, starting
// the agent, the pairing dialog and the hand-over of a code to the running
// agent by WM_COPYDATA.
#include <vector>

#include "platform/win32/win32_platform.h"

namespace platform::win32 {

namespace {

HWND ToHwnd(WindowHandle h) { return reinterpret_cast<HWND>(h); }

std::string Utf8(const wchar_t* text, int length) {
  if (length <= 0) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// A dialog template built in memory: the dialog needs no resource, so its
// texts come from the language file like every other text of the agent.
// Every item starts on a DWORD boundary; the vector's storage is aligned.
class DialogTemplate {
 public:
  DialogTemplate(DWORD style, DWORD exStyle, short cx, short cy) {
    Dword(style);
    Dword(exStyle);
    words_.push_back(0);  // item count, counted as items come
    for (short v : {short(0), short(0), cx, cy}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the standard dialog class
    words_.push_back(0);  // caption: set at WM_INITDIALOG
    words_.push_back(8);  // DS_SETFONT: point size, then the face
    for (const wchar_t* c = L"MS Shell Dlg"; *c; ++c) words_.push_back(static_cast<WORD>(*c));
    words_.push_back(0);
  }
  // atom: the predefined class (0x80 button, 0x81 edit, 0x82 static).
  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom) {
    if (words_.size() % 2) words_.push_back(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (short v : {x, y, cx, cy}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(atom);
    words_.push_back(0);  // text: set at WM_INITDIALOG
    words_.push_back(0);  // no creation data
    ++words_[4];
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Dword(DWORD v) {
    words_.push_back(LOWORD(v));
    words_.push_back(HIWORD(v));
  }
  std::vector<WORD> words_;
};

// A code with its dashes and blanks is under 40 characters; a paste of a
// whole line of text still fits.
constexpr int kMaxTyped = 200;

struct PairDialogState {
  const PairDialogTexts* texts;
  std::string typed;
};

// The open dialog, so that a stop can close it and a second one is refused.
HWND g_pair_dialog = nullptr;

INT_PTR CALLBACK PairDialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<PairDialogState*>(::GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      ::SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      state = reinterpret_cast<PairDialogState*>(lParam);
      g_pair_dialog = dlg;
      // The texts are in the ANSI code page, as the language file reader gives them.
      ::SetWindowTextA(dlg, state->texts->title.c_str());
      ::SetDlgItemTextA(dlg, Win32Platform::kPairPromptId, state->texts->prompt.c_str());
      ::SetDlgItemTextA(dlg, IDOK, state->texts->ok.c_str());
      ::SetDlgItemTextA(dlg, IDCANCEL, state->texts->cancel.c_str());
      ::SendDlgItemMessageW(dlg, Win32Platform::kPairCodeId, EM_LIMITTEXT, kMaxTyped, 0);
      // Opened from the tray, the dialog must come up in front of the window
      // the user was working in, with the caret in the field.
      ::SetForegroundWindow(dlg);
      ::SetFocus(::GetDlgItem(dlg, Win32Platform::kPairCodeId));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK && state) {
        // Read as UTF-16: a pasted code may carry characters (invisible
        // ones, full-width dashes) that the ANSI code page would turn into '?'.
        wchar_t buf[kMaxTyped + 1] = {};
        const int n = ::GetDlgItemTextW(dlg, Win32Platform::kPairCodeId, buf, kMaxTyped + 1);
        state->typed = Utf8(buf, n);
        ::SecureZeroMemory(buf, sizeof buf);
        ::EndDialog(dlg, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<std::string> Win32Platform::CommandLineArguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(Utf8(args[i], static_cast<int>(wcslen(args[i]))));
  ::LocalFree(args);
  return out;
}

bool Win32Platform::StartProgram(const std::string& path) {
  std::string cmd = "\"" + path + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

bool Win32Platform::PairDialog(WindowHandle owner, const PairDialogTexts& texts, std::string& typed) {
  typed.clear();
  if (g_pair_dialog) return false;
  // Dialog units: about 4 per character across, 8 per line down.
  DialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER | DS_SETFOREGROUND,
                   WS_EX_TOPMOST, 240, 66);
  t.Item(SS_LEFT, 8, 8, 224, 10, kPairPromptId, 0x82);
  t.Item(ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 8, 22, 224, 14, kPairCodeId, 0x81);
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 128, 44, 50, 14, IDOK, 0x80);
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, 182, 44, 50, 14, IDCANCEL, 0x80);
  PairDialogState state{&texts, std::string()};
  const INT_PTR rc = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), t.get(), ToHwnd(owner), PairDialogProc,
                                               reinterpret_cast<LPARAM>(&state));
  g_pair_dialog = nullptr;
  if (rc != IDOK) return false;
  typed.swap(state.typed);
  return true;
}

void Win32Platform::EndPairDialog() {
  if (g_pair_dialog) ::EndDialog(g_pair_dialog, IDCANCEL);
}

std::optional<CopyData> Win32Platform::ReadCopyData(intptr_t lParam) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (!cds) return std::nullopt;
  CopyData out;
  out.tag = cds->dwData;
  if (cds->lpData && cds->cbData) out.bytes.assign(static_cast<const char*>(cds->lpData), cds->cbData);
  return out;
}

bool Win32Platform::SendCopyDataTagged(WindowHandle to, const CopyData& data, uint32_t timeoutMs, intptr_t& answer) {
  COPYDATASTRUCT cds{};
  cds.dwData = data.tag;
  cds.cbData = static_cast<DWORD>(data.bytes.size());
  cds.lpData = const_cast<char*>(data.bytes.data());
  DWORD_PTR result = 0;
  const bool sent = ::SendMessageTimeoutA(ToHwnd(to), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                          SMTO_ABORTIFHUNG | SMTO_BLOCK, timeoutMs, &result) != 0;
  answer = static_cast<intptr_t>(result);
  return sent;
}

}  // namespace platform::win32
