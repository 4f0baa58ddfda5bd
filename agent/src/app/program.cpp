#include <exception>
#include <memory>

#include "app/main_form.h"

int ShelvarMain(platform::Platform& os) {
  platform::SetOs(&os);
  vcl::TApplication app;
  try {
    app.Initialize();
    app.Title = "Shelvar";
    app.SetMainForm(std::make_unique<TMainForm>());
    app.Run();
  } catch (const std::exception& e) {
    app.ShowException(e.what());
  } catch (...) {
    app.ShowException("");
  }
  return 0;
}
