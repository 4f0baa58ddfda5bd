// The program entry of Shelvar.exe: the agent on the Win32 backend. It takes
// no command-line arguments.
#include "app/main_form.h"

int main() { return ShelvarMain(platform::SystemPlatform()); }
