#pragma once
// The X server's words for a grant that asks no one, for the fake grants that play it: the X
// server's own grant of a display named outright, never looked at.
#include "tests/support/TestDesktop.h"

namespace vztest {

inline platform::GrantWords xServerWords() { return platform::makeDesktop(":0")->grant()->words(); }

}  // namespace vztest
