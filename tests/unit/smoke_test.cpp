#include <gtest/gtest.h>

#include "app/main_form.h"
#include "fake/fake_platform.h"

TEST(Smoke, AgentStartsAndStopsOnTheFake) {
  fake::FakePlatform os;
  os.SetLanguageFile("C:\\Program Files\\Shelvar", "Shelvar.ini", "English", {"a", "b", "c", "d", "e", "f"});
  os.loop_limit_ms = 20000;
  os.SendAt(15000, 0xCF55);
  EXPECT_EQ(ShelvarMain(os), 0);
  EXPECT_TRUE(os.quit_seen);
}
