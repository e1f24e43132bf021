// What the tests share, in one include: the helpers that need none of the
// program (kit.h) and the panel brought up in process (bringup.h). A test
// that links only the kit includes kit.h alone.
#pragma once

#include "kit.h"
#include "bringup.h"
