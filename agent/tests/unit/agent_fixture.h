// A running agent on the fake: the platform, the application object and the
// main form, created the way the program entry creates them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "fake/fake_platform.h"

namespace test {

inline const std::string kExeDir = "C:\\Program Files\\Shelvar";
inline const std::vector<std::string> kEnglish = {
    "Drive ready", "Remove", "Drive removed", "Exit", "Unplugged without removal", "Remove it?"};

// Creates the main form inside app the way the program entry does: its
// creation runs now. For a harness whose fake outlives one run of the agent.
inline TMainForm* CreateMainForm(vcl::TApplication& app) {
  app.Title = "Shelvar";
  auto f = std::make_unique<TMainForm>();
  TMainForm* form = f.get();
  app.SetMainForm(std::move(f));
  return form;
}

// The fake, the application object and the main form of one run; Fake is the
// fake platform or a harness's subclass of it.
template <typename Fake>
struct AgentOn {
  Fake os;
  vcl::TApplication app;
  TMainForm* form = nullptr;

  // with_language: the English section is there; create: run the creation now.
  explicit AgentOn(bool with_language = true, bool create = true) {
    if (with_language) os.SetLanguageFile(kExeDir, "Shelvar.ini", "English", kEnglish);
    app.Title = "Shelvar";
    if (create) Create();
  }
  void Create() { form = CreateMainForm(app); }
  // The message loop until the stop or `ms` of virtual time, then the destruction.
  void RunAndStop(uint64_t ms) {
    os.loop_limit_ms = os.elapsed_ms + ms;
    app.Run();
    form = nullptr;
  }
};
using Agent = AgentOn<fake::FakePlatform>;

// Index of the first event starting with prefix; fails the test when absent.
inline size_t IndexOf(const fake::FakePlatform& os, const std::string& prefix) {
  for (size_t i = 0; i < os.timeline.size(); ++i)
    if (os.timeline[i].what.compare(0, prefix.size(), prefix) == 0) return i;
  ADD_FAILURE() << "no event " << prefix;
  return os.timeline.size();
}

}  // namespace test
