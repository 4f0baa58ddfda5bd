#include <exception>
#include <memory>

#include "app/main_form.h"
#include "app/pair_request.h"

int ShelvarMain(platform::Platform& os) {
  platform::SetOs(&os);
  // `Shelvar.exe /pair CODE` is a client of the running agent, never an agent itself.
  const std::vector<std::string> args = os.CommandLineArguments();
  if (IsPairCommand(args)) return RunPairCommand(args);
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
