// The program entry of Shelvar.exe: the agent on the Win32 backend. Its one
// command line, `/pair CODE`, is read through the backend (as UTF-16).
#include "app/main_form.h"

int main() { return ShelvarMain(platform::SystemPlatform()); }
