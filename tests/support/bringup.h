// The panel brought up in process, for the tests that paint or run the loop.
// Links the program's libraries; everything else the tests share is in kit.h.
#pragma once

#include <string>

#include "kit.h"

namespace kt {

// The panel brought up in process as start-up leaves it before its first
// repaint: in a fresh folder holding the assets, the widget tables filled,
// the display started (its log in that folder) and the assets loaded.
// Down() takes it all down again and returns to the old working folder.
class Panel {
  public:
    bool Up(); // false, with a test failure, when any step fails
    void Down();

  private:
    TempDir dir_;
    std::string old_cwd_;
};

} // namespace kt
