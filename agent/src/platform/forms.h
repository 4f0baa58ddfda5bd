// The small form kit the agent is written against: just the parts of a visual
// class library that the agent uses (form, timers, menu, value holders, INI and
// registry readers), built on the Platform seam so the same code runs on Win32
// and on the test fake.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vcl {

using platform::Message;

class TForm;

// Value holders: the hidden edit fields and the check box only carry values.
struct TEdit {
  std::string Text;
};
struct TCheckBox {
  std::string Caption;
  bool Checked = false;
};

class TTimer {
 public:
  TTimer(TForm& owner, uint32_t id, uint32_t interval, bool enabled);
  // Starting a running timer does not restart its period; stopping a stopped one does nothing.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  uint32_t Interval() const { return interval_; }
  uint32_t Id() const { return id_; }
  std::function<void()> OnTimer;

 private:
  TForm& owner_;
  uint32_t id_;
  uint32_t interval_;
  bool enabled_ = false;
};

class TMenuItem {
 public:
  std::string Caption;
  bool Visible = true;
  std::function<void()> OnClick;
  uint32_t Command = 0;  // assigned by the menu
};

class TPopupMenu {
 public:
  bool AutoHotkeys = false;
  void Add(TMenuItem& item);
  const std::vector<TMenuItem*>& Items() const { return items_; }
  // Modal: shows the visible items at (x, y); the chosen item's click runs after it closes.
  void Popup(platform::WindowHandle owner, int x, int y);
  static bool AnyOpen() { return open_ != 0; }

 private:
  std::vector<TMenuItem*> items_;
  static int open_;
};

class TIcon {
 public:
  TIcon() = default;
  TIcon(const TIcon&) = delete;
  TIcon& operator=(const TIcon&) = delete;
  ~TIcon();
  platform::IconHandle Handle = 0;
};

class TImageList {
 public:
  int Width = 16;
  int Height = 16;
  // Image 0 is the product icon, image 1 its variant for a dark taskbar (icon
  // resources 1 and 2). The icon object keeps its handle, so copying the same
  // image again costs nothing and leaks nothing; a new size or image needs a
  // new icon object.
  void GetIcon(int index, TIcon& icon) const;
};

class TIniFile {
 public:
  explicit TIniFile(std::string path) : path_(std::move(path)) {}
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  const std::string& FileName() const { return path_; }

 private:
  std::string path_;
};

// Registry access below HKEY_CURRENT_USER. A leading backslash in a key path
// makes it absolute below the root, as in the Windows class library.
class TRegistry {
 public:
  enum class Read { Ok, Missing, WrongType, Failed };
  TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;
  ~TRegistry() { CloseKey(); }
  bool OpenKey(const std::string& path, bool canCreate);
  void CloseKey();
  // Text of a REG_SZ or REG_EXPAND_SZ value up to its first NUL; a missing value
  // reads as empty (Read::Missing); any other type is Read::WrongType, text empty.
  Read ReadText(const std::string& name, std::string& out, uint32_t* type = nullptr) const;
  // Number of a REG_DWORD value; any other type or size is Read::WrongType, out 0.
  Read ReadDword(const std::string& name, uint32_t& out) const;
  bool WriteString(const std::string& name, const std::string& value);
  // The value's bytes and type as stored: 0, kErrorFileNotFound or another code.
  uint32_t ReadBytes(const std::string& name, std::string& out, uint32_t& type) const;
  bool WriteBytes(const std::string& name, const std::string& bytes);  // REG_BINARY

 private:
  platform::KeyHandle key_ = 0;
  bool open_ = false;
};

class TApplication;

class TForm {
 public:
  TForm(const std::string& className, const std::string& caption);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  platform::WindowHandle Handle() const { return handle_; }
  void SetSize(int width, int height);
  void Show();

  void RegisterTimer(TTimer& t) { timers_.push_back(&t); }

  // Creation, activation and destruction events.
  std::function<void()> OnCreate;
  std::function<void()> OnActivate;
  std::function<void()> OnDestroy;

  // Window procedure: timers and activation, then the message map.
  virtual void WndProc(Message& m);
  // Message map; the base does nothing more.
  virtual void Dispatch(Message& m);

  std::string Caption;
  int Width = 0;
  int Height = 0;

 private:
  friend class TApplication;
  platform::WindowHandle handle_ = 0;
  std::vector<TTimer*> timers_;
};

// One per program run; Application() reaches the current one.
class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  std::string Title;
  void Initialize() {}
  // Takes the main form; its OnCreate runs now, as the design has been loaded.
  void SetMainForm(std::unique_ptr<TForm> form);
  TForm* MainForm() const { return main_.get(); }
  // Shows the main form, runs the message loop until a stop is requested, then
  // destroys the main form (its OnDestroy runs).
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  void Minimize();
  // The class library's standard error box for an exception that escaped.
  void ShowException(const std::string& message);

 private:
  std::unique_ptr<TForm> main_;
  bool terminated_ = false;
};

TApplication& Application();

}  // namespace vcl
